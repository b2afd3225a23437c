// Downloading a bundle into the cache's download folder (download_archive) and staging it from
// there (apply_downloaded), against a TLS server that honours ranges, or not, and cuts its
// answers wherever a test says. Each test ends by showing that nothing outside the cache root
// changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache_home.h"
#include "frontend_cache/bundle.h"
#include "frontend_cache/records.h"
#include "support/files.h"
#include "support/sha256.h"
#include "tar_builder.h"
#include "range_serving.h"
#include "tls_server.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using testing::CacheHome;
using testing::RangeServing;
using testing::RecordedRequest;
using testing::Route;
using testing::TarBuilder;
using testing::TlsServer;
using ::testing::StartsWith;

constexpr const char* kApp = "0.126.5";
constexpr const char* kVersion = "0.126.5-web.1";
const ServedValues kBuiltIn{kApp, std::nullopt, std::nullopt};

std::string random_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(engine() & 0xff);
  return bytes;
}

// A bundle whose archive barely compresses, so that cuts fall all over it.
std::string bundle_archive(std::uint32_t seed, std::size_t noise = 200 * 1024) {
  const Bytes gz = TarBuilder()
                       .file("index.html", "<title>" + std::to_string(seed) + "</title>")
                       .file("assets/noise.bin", random_text(noise, seed))
                       .end()
                       .gz();
  return std::string(gz.begin(), gz.end());
}

FrontendManifest manifest_for(const std::string& archive, const std::string& url) {
  FrontendManifest m;
  m.version = kVersion;
  m.download_url = url;
  m.sha256 = sha256_hex(byte_view(archive));
  m.file_size = archive.size();
  return m;
}

// What each request of `server` asked for: "whole", or "from <n> if <validator>".
std::vector<std::string> asked(const TlsServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) {
    const auto range = request.header("Range");
    lines.push_back(!range ? std::string("whole")
                           : "from " + std::string(range->substr(6, range->size() - 7)) + " if " +
                                 std::string(request.header("If-Range").value_or("<none>")));
  }
  return lines;
}

// Serves `serving` (which must outlive the server's use of it) at /b.tar.gz; gives its URL.
std::string serve(TlsServer& server, RangeServing& serving) {
  auto mutex = std::make_shared<std::mutex>();
  server.respond("/b.tar.gz", [&serving, mutex](const RecordedRequest& request) {
    const std::lock_guard lock(*mutex);
    return serving.answer(request);
  });
  return server.url("/b.tar.gz");
}

class BundleDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = home_.listing_outside_root(); }
  void TearDown() override {
    EXPECT_EQ(home_.listing_outside_root(), before_) << "something outside the cache root changed";
  }

  static resumable::Options quick(int resumes = 3) {
    resumable::Options options = archive_download_options();
    options.resumes = resumes;
    options.resume_pause = std::chrono::milliseconds(1);
    return options;
  }

  fs::path root() const { return home_.root(); }
  fs::path partial() const { return root() / "download" / "bundle.tar.gz.part"; }
  fs::path partial_record() const { return root() / "download" / "bundle.tar.gz.part.json"; }
  // A cache of its own for each case of a table.
  void clear_cache() const { fs::remove_all(root()); }
  // Nothing of the download or of a staging is left in the cache.
  void expect_nothing_left() const {
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(partial_record()));
    EXPECT_FALSE(fs::exists(root() / "staging"));
  }

  CacheHome home_;
  std::string before_;
  TlsServer server_;
};

// A body cut at random points (seeded) is continued from where each cut left it, with the
// validator of the first answer; cuts past the resumptions one call allows end that call, and
// the next call continues the file it left. The whole file is verified and staged.
TEST_F(BundleDownloadTest, ACutDownloadIsResumedAndTheWholeVerified) {
  for (const std::uint32_t seed : {1u, 2u, 7u, 99u, 4242u, 20261216u, 31337u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    clear_cache();
    TlsServer server;
    std::mt19937 engine(seed);
    RangeServing serving{.body = bundle_archive(seed)};
    if (seed % 2 == 1) serving.validator_header = "Last-Modified", serving.validator = "Tue, 15 Dec 2026 10:00:00 GMT";
    const std::size_t cuts = 1 + engine() % 6;  // more than 3 needs a second call
    std::size_t left = serving.body.size(), got = 0;
    std::vector<std::string> expected{"whole"};
    for (std::size_t i = 0; i < cuts; ++i) {
      const std::size_t cut = engine() % (left / 2);  // 0 included: the head, then nothing
      serving.cuts.push_back(cut);
      got += cut;
      left -= cut;
      expected.push_back(got == 0 ? "whole" : "from " + std::to_string(got) + " if " + serving.validator);
    }
    const std::string url = serve(server, serving);

    auto archive = download_archive(root(), url, {}, quick());
    if (cuts > 3) {
      ASSERT_FALSE(archive);
      EXPECT_THAT(archive.error(), StartsWith("frontend bundle download failed: "));
      const fs::path kept = root() / "download" / "bundle.tar.gz.part";
      const std::size_t after_four = serving.cuts[0] + serving.cuts[1] + serving.cuts[2] + serving.cuts[3];
      EXPECT_EQ(fs::exists(kept) ? fs::file_size(kept) : 0u, after_four) << "what the call got stays";
      EXPECT_FALSE(fs::exists(root() / "versions"));
      archive = download_archive(root(), url, {}, quick());
    }
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->digest(), sha256_hex(byte_view(serving.body)));
    EXPECT_EQ(archive->size(), serving.body.size());

    EXPECT_EQ(asked(server), expected);

    const auto staged = apply_downloaded(root(), manifest_for(serving.body, url), kBuiltIn, kApp, *archive);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, std::optional<std::string>(kVersion));
    EXPECT_EQ(read_pending(root())->sha256, sha256_hex(byte_view(serving.body)));
    EXPECT_EQ(*read_file_text(root() / "versions" / kVersion / "index.html"),
              "<title>" + std::to_string(seed) + "</title>");
    archive = Err(std::string("gone"));  // the download is dropped with its object
    EXPECT_FALSE(fs::exists(root() / "download" / "bundle.tar.gz.part"));
    EXPECT_FALSE(fs::exists(root() / "download" / "bundle.tar.gz.part.json"));
  }
}

// Answers to a range request that do not continue the kept file: what was kept goes, and the
// file that is staged is the one the server now has, whole.
TEST_F(BundleDownloadTest, AnAnswerThatDoesNotContinueTheFileStartsItOver) {
  struct Case {
    const char* name;
    RangeServing::Ranges ranges;
    bool new_file;  // the server has another file (another validator) by the second call
    std::vector<std::string> expected;
  };
  const std::string cut_at = "from 50000 if \"v1\"";
  const std::vector<Case> cases = {
      {"a 200 to the range request", RangeServing::Ranges::ignored, false, {"whole", cut_at}},
      {"a changed validator, If-Range honoured (200)", RangeServing::Ranges::honoured, true, {"whole", cut_at}},
      {"a changed validator on a 206", RangeServing::Ranges::if_range_ignored, true, {"whole", cut_at, "whole"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_cache();
    TlsServer server;
    RangeServing serving{.body = bundle_archive(1), .cuts = {50000}, .ranges = c.ranges};
    const std::string url = serve(server, serving);
    // The first call may not resume: it leaves the first 50000 bytes for the next.
    const auto first = download_archive(root(), url, {}, quick(0));
    ASSERT_FALSE(first);
    ASSERT_EQ(fs::file_size(root() / "download" / "bundle.tar.gz.part"), 50000u);
    if (c.new_file) {
      serving.body = bundle_archive(2);
      serving.validator = "\"v2\"";
    }

    const auto archive = download_archive(root(), url, {}, quick());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(asked(server), c.expected);
    EXPECT_EQ(archive->digest(), sha256_hex(byte_view(serving.body)));
    const auto staged = apply_downloaded(root(), manifest_for(serving.body, url), kBuiltIn, kApp, *archive);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*read_file_text(root() / "versions" / kVersion / "index.html"),
              c.new_file ? "<title>2</title>" : "<title>1</title>");
  }
}

// A file whose digest is not the manifest's stages nothing, and its download is not kept:
// whether the server sent another file whole, or continued a kept part with bytes of another
// file under the same validator.
TEST_F(BundleDownloadTest, AWrongDigestLeavesNothingStaged) {
  const std::string good = bundle_archive(1);
  std::string other = good;  // the same size, one byte past the first cut changed
  other[100000] = static_cast<char>(other[100000] ^ 0x5a);
  struct Case {
    const char* name;
    std::string served;
    std::vector<std::size_t> cuts;
    std::string second_part_from;  // the file the rest comes from after the first cut
  };
  const std::vector<Case> cases = {
      {"another file whole", other, {}, other},
      {"a continuation from another file", good, {40000}, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_cache();
    TlsServer server;
    RangeServing serving{.body = c.served, .cuts = c.cuts};
    const std::string url = serve(server, serving);
    auto archive = download_archive(root(), url, {}, quick(0));
    if (!c.cuts.empty()) {
      ASSERT_FALSE(archive);
      serving.body = c.second_part_from;  // same validator, other bytes
      archive = download_archive(root(), url, {}, quick(0));
    }
    ASSERT_TRUE(archive) << archive.error();
    const auto staged = apply_downloaded(root(), manifest_for(good, url), kBuiltIn, kApp, *archive);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(),
              "frontend bundle sha256 mismatch: expected " + sha256_hex(byte_view(good)) + ", got " + archive->digest());
    archive = Err(std::string("gone"));
    EXPECT_FALSE(fs::exists(root() / "versions"));
    EXPECT_FALSE(fs::exists(root() / "PENDING.json"));
    expect_nothing_left();
  }
}

// What the update check shows of a download: a refused status keeps nothing, and a download
// stopped by its caller says so in the download's words and keeps what it got.
TEST_F(BundleDownloadTest, RefusalsAndStopsInTheTextsOfTheDownload) {
  server_.route("/missing", {.status = 404, .headers = {{"ETag", "\"x\""}}});
  const auto missing = download_archive(root(), server_.url("/missing"), {}, quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "frontend bundle download failed: HTTP status 404 Not Found");
  expect_nothing_left();

  // Pieces larger than what the file buffers, so that some of it reaches the disk first.
  const std::string body = bundle_archive(4, 600 * 1024);
  server_.route("/slow", {.headers = {{"ETag", "\"s\""}}, .body = body, .piece_size = 300 * 1024,
                          .piece_pause = std::chrono::seconds(10)});
  std::stop_source source;
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !(fs::exists(partial()) && fs::file_size(partial()) > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    source.request_stop();
  });
  const auto stopped = download_archive(root(), server_.url("/slow"), source.get_token(), quick());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "frontend bundle download failed: cancelled");
  EXPECT_TRUE(fs::exists(partial_record())) << "a stopped download is kept for the next check";
}

}  // namespace
}  // namespace tessaline::frontend_cache
