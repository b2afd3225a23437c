#include "support/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace tessaline {

namespace detail {
void set_libcrypto_name_for_testing(std::string name);  // defined in sha256.cpp, for tests only
}  // namespace detail

namespace {

const std::string kMillionA(1'000'000, 'a');
constexpr const char* kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", kMillionA, kMillionADigest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(byte_view(c.input)), c.digest) << c.name;
  }
}

TEST(Sha256, ChunkBoundariesDoNotMatter) {
  // Sizes below, at and across the 64-byte block, and ones that share no factor with it.
  for (const std::size_t chunk : {1, 3, 7, 63, 64, 65, 1000, 4099, 999'999}) {
    Sha256 hasher;
    for (std::size_t at = 0; at < kMillionA.size(); at += chunk) {
      hasher.update(byte_view(std::string_view(kMillionA).substr(at, chunk)));
    }
    EXPECT_EQ(hasher.finish(), kMillionADigest) << "chunks of " << chunk;
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 hasher;
  hasher.update(byte_view("first message"));
  (void)hasher.finish();
  hasher.update(byte_view("abc"));
  EXPECT_EQ(hasher.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hasher.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, File) {
  testing::TempDir dir;
  // Larger than one read chunk, ending mid-chunk.
  const auto path = dir.write("million-a", kMillionA);
  const auto digest = sha256_file(path);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, kMillionADigest);

  const auto empty = sha256_file(dir.write("empty", ""));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const auto missing = sha256_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  const auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().missing());
  EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
}

// A libcrypto that cannot be loaded is an error of whatever hashes, as a missing libcurl is of
// whatever fetches, and not the end of the process. The library is loaded once per process, so
// each case runs in a fresh one (the threadsafe style runs the test again in a new process).
TEST(Sha256DeathTest, UnloadableLibcryptoIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::string library;
    std::string error;  // a POSIX extended regular expression
  };
  const Case cases[] = {
      {"missing", "libtessaline-no-such-library.so.9",
       "cannot initialise libcrypto: libtessaline-no-such-library\\.so\\.9: cannot open shared object file: "
       "No such file or directory"},
      {"without the digest functions", "libz.so.1",
       "cannot initialise libcrypto: [^|]*libz\\.so\\.1: undefined symbol: EVP_MD_CTX_new"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.write("some-file", "abc");
    // Reports, on one line: the first initialisation, a later one, and a file's digest.
    EXPECT_EXIT(
        {
          detail::set_libcrypto_name_for_testing(c.library);
          const auto first = initialize_sha256();
          const auto again = initialize_sha256();
          const auto digest = sha256_file(file);
          std::fprintf(stderr, "[%s|%s|%s %s]\n", first ? "ok" : first.error().c_str(),
                       again ? "ok" : again.error().c_str(),
                       digest ? "ok" : (digest.error().missing() ? "missing" : "failed"),
                       digest ? digest->c_str() : digest.error().text().c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[" + c.error + "\\|" + c.error + "\\|failed " + c.error + "\\]")
        << c.name;
  }
}

}  // namespace
}  // namespace tessaline
