// The tar reader against archives the tests write themselves: hostile ones (paths that
// escape, entry types that are refused, sizes that lie, bombs, broken streams, links planted
// on disk) and the forms real archives take. Each case also shows that nothing outside the
// cache root changed.
#include "frontend_cache/tar_reader.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache_home.h"
#include "support/files.h"
#include "tar_builder.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using testing::CacheHome;
using testing::gzip;
using testing::pax_record;
using testing::TarBuilder;
using testing::TarEntry;

// The index page most archives begin with; DotSlashPrefixesAndTheRootEntryAreHarmless adds its
// length to the expected byte count.
constexpr std::string_view kIndex = "<!doctype html><title>bundle</title>";

// Returns the file's text, or the read error wrapped in angle brackets. A missing or unreadable
// file then fails the comparison that uses it and shows why, instead of stopping the test.
std::string read_text(const fs::path& path) {
  auto bytes = read_file_text(path);
  return bytes ? *bytes : "<" + bytes.error().text() + ">";
}

// Each test unpacks into a "staging" directory under the cache home's root. SetUp snapshots
// everything outside that root, and TearDown compares it again, so any case that wrote through a
// path or a link outside the root fails even when its own assertions pass.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    staging_ = home_.root() / "staging";
    fs::create_directories(staging_);
    // The snapshot is taken after staging exists, so the only later differences are ones the
    // unpack made.
    before_ = home_.listing_outside_root();
  }
  void TearDown() override { EXPECT_EQ(home_.listing_outside_root(), before_) << "something outside the cache root changed"; }

  // Limits left at {} are the reader's defaults. TheDefaultByteBoundIsTwoGibibytes and
  // TheDefaultEntryBoundIsOneHundredThousand show these are 2 GiB and 100,000 entries.
  Result<UnpackStats> unpack(const Bytes& archive, UnpackLimits limits = {}) {
    return unpack_tar_gz(archive, staging_, limits);
  }

  // Regular files under staging, relative path -> content.
  std::map<std::string, std::string> staged_files() const {
    std::map<std::string, std::string> files;
    // Keys are paths relative to staging, such as "assets/app.js", so expectations need not name
    // the temporary directory. Directories are walked but not listed.
    for (const auto& entry : fs::recursive_directory_iterator(staging_)) {
      if (entry.is_regular_file()) files[entry.path().lexically_relative(staging_).string()] = read_text(entry.path());
    }
    return files;
  }

  // Sums the sizes of regular files on disk. ManyFilesTogetherPastTheByteBoundStopAtIt uses it to
  // check that the byte bound holds for what was actually written, not only in the reader's count.
  std::uint64_t staged_bytes() const {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging_)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }

  // Owns the temporary cache root and the area outside it that tests plant links into and compare
  // afterwards.
  CacheHome home_;
  fs::path staging_;
  std::string before_;
};

// ---- Archives that must be refused, each with its exact error -------------------------------

struct RefusedCase {
  std::string name;
  Bytes archive;
  std::string error;
};

// Builds a path of head plus 120 'n' plus "/file.js", longer than the 100-byte ustar name field,
// so it can only travel in a GNU long-name record. For "/tmp/" that is 5 + 120 + 8 = 133 bytes.
std::string long_name(std::string_view head) { return std::string(head) + std::string(120, 'n') + "/file.js"; }

// Most archives start with a valid index.html entry, so the refusal must come from a later entry
// and not from a reader that gives up on the first header. typed() adds a data-less entry with
// only a type flag set.
std::vector<RefusedCase> refused_cases() {
  auto with_index = [] { return TarBuilder().file("index.html", std::string(kIndex)); };
  auto typed = [&](char type, std::string name) {
    return with_index().entry({.name = std::move(name), .type = type}).end().gz();
  };
  // Offsets in the header errors count from the start of the tar stream. The index.html header
  // plus its one data block make 1024, where the second header begins. The pax header's 70015
  // bytes come from one record: "comment=" (8), 70000 'c', the newline (1), the space (1) and the
  // five length digits. NUL in a path is reported with the UTF-8 replacement character in its
  // place. The size at the top of 64 bits shows an overflowing size becomes the default 2 GiB byte
  // bound's error.
  return {
      {"absolute path", with_index().file("/etc/passwd", "x").end().gz(), "unsafe bundle entry path: /etc/passwd"},
      {"leading ..", with_index().file("../escape.txt", "x").end().gz(), "unsafe bundle entry path: ../escape.txt"},
      {".. inside", with_index().file("assets/../../escape.txt", "x").end().gz(),
       "unsafe bundle entry path: assets/../../escape.txt"},
      {"trailing .. of a directory", with_index().dir("assets/..").end().gz(), "unsafe bundle entry path: assets/.."},
      {".. in the ustar prefix", with_index().entry({.name = "escape.txt", .data = "x", .prefix = ".."}).end().gz(),
       "unsafe bundle entry path: ../escape.txt"},
      {"absolute pax path", with_index().pax({{"path", "/tmp/escape.txt"}}).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: /tmp/escape.txt"},
      {".. in a pax path", with_index().pax({{"path", "a/../../escape.txt"}}).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: a/../../escape.txt"},
      {"absolute GNU long name", with_index().gnu_long('L', long_name("/tmp/")).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: " + long_name("/tmp/")},
      {".. in a GNU long name", with_index().gnu_long('L', long_name("../")).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: " + long_name("../")},
      {"NUL in a pax path", with_index().pax({{"path", std::string("a\0b.js", 6)}}).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: a\xEF\xBF\xBD" "b.js"},
      {"NUL in a GNU long name",
       with_index().gnu_long('L', std::string("ok.js\0../../escape", 18)).file("harmless.txt", "x").end().gz(),
       "unsafe bundle entry path: ok.js\xEF\xBF\xBD../../escape"},
      {"unsafe path is refused before its type", with_index().entry({.name = "../link", .type = '2'}).end().gz(),
       "unsafe bundle entry path: ../link"},
      {"hard link", typed('1', "hard"), "unsupported bundle entry type: Link"},
      {"symbolic link", typed('2', "link.js"), "unsupported bundle entry type: Symlink"},
      {"character device", typed('3', "tty"), "unsupported bundle entry type: Char"},
      {"block device", typed('4', "disk"), "unsupported bundle entry type: Block"},
      {"FIFO", typed('6', "pipe"), "unsupported bundle entry type: Fifo"},
      {"contiguous file", typed('7', "contiguous.bin"), "unsupported bundle entry type: Continuous"},
      {"global pax header first", TarBuilder().pax({{"comment", "x"}}, 'g').file("index.html", "x").end().gz(),
       "unsupported bundle entry type: XGlobalHeader"},
      {"GNU sparse file", typed('S', "sparse.bin"), "unsupported bundle entry type: GNUSparse"},
      {"GNU sparse in pax form",
       with_index().pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}).file("sparse.bin", "map").end().gz(),
       "unsupported bundle entry type: GNUSparse"},
      {"Solaris extended header", typed('X', "x"), "unsupported bundle entry type: Other(88)"},
      {"GNU dump directory", typed('D', "d"), "unsupported bundle entry type: Other(68)"},
      {"header checksum off by one",
       TarBuilder().entry({.name = "index.html", .data = "x", .bad_checksum = true}).end().gz(),
       "invalid tar header at byte 0: checksum mismatch"},
      {"second header not ustar",
       with_index().entry({.name = "next.js", .data = "x", .magic = std::string("USTAR\0" "00", 8)}).end().gz(),
       "invalid tar header at byte 1024: not a ustar header"},
      {"plain tar, not gzip", [] {
         // The raw tar bytes begin with a file name, not the gzip magic bytes, so zlib's header
         // check fails on the first bytes.
         const std::string t = TarBuilder().file("index.html", "x").end().tar();
         return Bytes(t.begin(), t.end());
       }(),
       "invalid gzip data: incorrect header check"},
      {"zlib stream instead of gzip", [] {
         // compress() writes a zlib-wrapped stream, not a gzip member, so it is refused with the
         // same header-check error as plain tar. n starts at the bound and comes back as the real
         // length, which the resize keeps.
         uLongf n = compressBound(11);
         Bytes out(n);
         compress(out.data(), &n, reinterpret_cast<const Bytef*>("hello world"), 11);
         out.resize(n);
         return out;
       }(),
       "invalid gzip data: incorrect header check"},
      {"empty input", Bytes{}, "gzip data ends early"},
      {"gzip cut short", [&] {
         // 5000 repeated bytes give enough compressed data that halving it stops the stream
         // partway through; the reader reports the early end, not a checksum error.
         Bytes gz = with_index().file("app.js", std::string(5000, 'a')).end().gz();
         gz.resize(gz.size() / 2);
         return gz;
       }(),
       "gzip data ends early"},
      {"gzip trailer's CRC wrong", [] {
         // No end marker, so the reader reaches the trailer.
         Bytes gz = TarBuilder().file("index.html", "x").gz();
         // The gzip trailer is the CRC-32 followed by the 4-byte input size. Size minus 8 is the
         // CRC's first byte, so only the data check can fail.
         gz[gz.size() - 8] ^= 0xff;
         return gz;
       }(),
       "invalid gzip data: incorrect data check"},
      {"second gzip member without an end marker in the first", [] {
         // The first member has no end marker, so the reader reaches its end still expecting tar
         // data, and finds a second member that it will not read.
         Bytes gz = TarBuilder().file("index.html", "x").gz();
         const Bytes more = TarBuilder().file("more.js", "y").end().gz();
         gz.insert(gz.end(), more.begin(), more.end());
         return gz;
       }(),
       "gzip data continues after its end (only one gzip member is read)"},
      {"cut inside an entry's data", gzip(with_index().file("app.js", std::string(2000, 'a')).tar().substr(0, 1024 + 700)),
       "tar stream ends inside entry app.js"},
      {"cut inside a header", gzip(with_index().file("app.js", "a").tar().substr(0, 1024 + 100)),
       "tar stream ends inside a header"},
      {"cut inside a pax record", gzip(with_index().pax({{"path", "x.js"}}).tar().substr(0, 1024 + 512 + 5)),
       "tar stream ends inside a header record"},
      {"header record without its entry", with_index().pax({{"path", "x.js"}}).end().gz(),
       "tar stream ends after a header record, without its entry"},
      {"malformed pax record", with_index().entry({.name = "pax", .type = 'x', .data = "8 path=x\n"}).file("a", "b").end().gz(),
       "invalid pax header at byte 1024: malformed record"},
      {"pax size at the top of 64 bits", with_index().pax({{"size", "18446744073709551615"}}).file("a.js", "b").end().gz(),
       "frontend bundle unpacks to more than 2147483648 bytes"},
      {"pax size not a number", with_index().pax({{"size", "12k"}}).file("a.js", "b").end().gz(),
       "invalid pax header at byte 1024: bad size value"},
      {"pax header too large", with_index().pax({{"comment", std::string(70'000, 'c')}}).file("a.js", "b").end().gz(),
       "invalid tar header at byte 1024: extended header of 70015 bytes (at most 65536)"},
      {"file where a directory is", with_index().dir("assets").file("assets", "x").end().gz(),
       "failed to unpack assets: Is a directory (os error 21)"},
      {"directory where a file is", with_index().file("assets", "x").dir("assets/").end().gz(),
       "Not a directory (os error 20)"},
      {"file below a file", with_index().file("assets", "x").file("assets/app.js", "y").end().gz(),
       "failed to unpack assets/app.js: Not a directory (os error 20)"},
      {"path longer than 4096 bytes", with_index().pax({{"path", std::string(4100, 'p')}}).file("a", "b").end().gz(),
       "failed to unpack " + std::string(4100, 'p') + ": File name too long (os error 36)"},
  };
}

// Each case gets an empty staging directory, so files left by one case cannot cause another to
// fail. If a case unpacks when it should not, the message reports how many files it wrote.
TEST_F(UnpackTest, HostileArchivesAreRefusedWithTheirError) {
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    const auto result = unpack(c.archive);
    ASSERT_FALSE(result.has_value()) << c.name << ": unpacked " << result->files << " files";
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Checked per case as well as in TearDown, so a case that escapes the root is named in the
    // failure.
    EXPECT_EQ(home_.listing_outside_root(), before_) << c.name;
  }
}

// ---- Archives that unpack, and what they unpack to --------------------------------------------

TEST_F(UnpackTest, DotSlashPrefixesAndTheRootEntryAreHarmless) {
  // "./" names staging itself and creates nothing, and "./assets//app.js" reduces to
  // "assets/app.js". That gives two files and one directory, assets. The byte count is the index
  // length plus the 2 bytes of "js".
  const auto archive =
      TarBuilder().dir("./").file("./index.html", std::string(kIndex)).dir("./assets/").file("./assets//app.js", "js").end().gz();
  const auto stats = unpack(archive);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"index.html", std::string(kIndex)}, {"assets/app.js", "js"}}));
  EXPECT_EQ(stats->files, 2u);
  EXPECT_EQ(stats->directories, 1u);
  EXPECT_EQ(stats->bytes, kIndex.size() + 2);
}

TEST_F(UnpackTest, LongNamesFromEachHeaderFormReachTheDisk) {
  // Too long for the 100-byte name field, so it needs the GNU 'L' record that follows.
  const std::string deep = "assets/" + std::string(90, 'd') + "/" + std::string(60, 'f') + ".js";  // 158 bytes
  // Three ways to carry a long path. First, a 63-byte name with a 97-byte ustar prefix, joined by
  // "/". Second, a GNU 'L' record whose name replaces the next header's "truncated-name". Third, a
  // pax path that replaces "short.css". The 'K' link name, pax uid and linkpath records apply to
  // regular files here and must leave no trace. The expected map has no "truncated-name" or
  // "short.css".
  const auto archive = TarBuilder()
                           .file("index.html", "i")
                           .entry({.name = std::string(60, 'f') + ".js", .data = "ustar prefix",
                                   .prefix = "assets/" + std::string(90, 'u')})
                           .gnu_long('L', deep)
                           .entry({.name = "truncated-name", .data = "gnu long name", .gnu = true})
                           .gnu_long('K', "link/target/ignored")
                           .pax({{"path", "pax/" + std::string(200, 'x') + ".css"}, {"uid", "0"}, {"linkpath", "z"}})
                           .file("short.css", "pax path")
                           .end()
                           .gz();
  const auto stats = unpack(archive);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{
                                {"index.html", "i"},
                                {"assets/" + std::string(90, 'u') + "/" + std::string(60, 'f') + ".js", "ustar prefix"},
                                {deep, "gnu long name"},
                                {"pax/" + std::string(200, 'x') + ".css", "pax path"},
                            }));
}

// A GNU long name and a pax path both precede the first file, and the pax path wins. Of the two
// pax headers before the second file, the later one has an empty path, which cancels "dropped.js"
// so the header's own name is used.
TEST_F(UnpackTest, APaxPathOutranksAGnuLongNameAndAnEmptyValueUndoesIt) {
  const auto archive = TarBuilder()
                           .gnu_long('L', "from-long-name.js")
                           .pax({{"path", "from-pax.js"}})
                           .file("from-header.js", "1")
                           .pax({{"path", "dropped.js"}})
                           .pax({{"path", ""}})
                           .file("from-header-again.js", "2")
                           .end()
                           .gz();
  ASSERT_TRUE(unpack(archive));
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"from-pax.js", "1"}, {"from-header-again.js", "2"}}));
}

// The pax size rules the data that follows, whatever the header says; reading the header's
// size instead would swallow (or split) the next header.
TEST_F(UnpackTest, APaxSizeThatDisagreesWithTheHeaderDecidesWhereTheNextHeaderIs) {
  // header_size is what the ustar size field claims; the pax size is always the real data length.
  // 600 claims two blocks for five bytes of data, so trusting it would skip the index.html header.
  // 0 claims no data for two blocks, so the data would be read as a header. 1 against 1500 bytes
  // spans three blocks.
  struct Case {
    std::string name;
    std::uint64_t header_size;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"pax smaller than header", 600, "short"},
      {"pax larger than header", 0, std::string(700, 'L')},
      {"pax larger across blocks", 1, std::string(1500, 'M')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh staging per case, so each case's data.bin comes from its own archive.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    const auto archive = TarBuilder()
                             .pax({{"size", std::to_string(c.data.size())}})
                             .entry({.name = "data.bin", .data = c.data, .header_size = c.header_size})
                             .file("index.html", "after")
                             .end()
                             .gz();
    const auto stats = unpack(archive);
    ASSERT_TRUE(stats) << c.name << ": " << stats.error();
    EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"data.bin", c.data}, {"index.html", "after"}})) << c.name;
  }
}

// Setuid is stripped (04755 becomes 0755) while the other permission bits stay. A pax mtime
// overrides the header's mtime and keeps its fraction. 1700000000.25 becomes 1700000000 s plus
// 250,000,000 ns. -1.25 becomes -2 s plus 750,000,000 ns, since the nanoseconds stay non-negative.
TEST_F(UnpackTest, ModeBitsAreMaskedAndModificationTimesKept) {
  const auto archive = TarBuilder()
                           .entry({.name = "setuid.sh", .data = "#!/bin/sh", .mode = 04755, .mtime = 1'600'000'000})
                           .entry({.name = "private.txt", .data = "p", .mode = 0600, .mtime = 0})
                           .pax({{"mtime", "1700000000.25"}})
                           .entry({.name = "fraction.txt", .data = "f", .mode = 0444, .mtime = 5})
                           .pax({{"mtime", "-1.25"}})
                           .entry({.name = "before-epoch.txt", .data = "b", .mode = 0640})
                           .end()
                           .gz();
  ASSERT_TRUE(unpack(archive));
  struct Expected {
    std::string name;
    mode_t mode;
    std::int64_t seconds;
    long nanoseconds;
  };
  for (const auto& e : std::vector<Expected>{{"setuid.sh", 0755, 1'600'000'000, 0},
                                              {"private.txt", 0600, 0, 0},
                                              {"fraction.txt", 0444, 1'700'000'000, 250'000'000},
                                              {"before-epoch.txt", 0640, -2, 750'000'000}}) {
    // lstat rather than stat, so a symlink left in a file's place would fail the S_ISREG check.
    struct stat st {};
    ASSERT_EQ(::lstat((staging_ / e.name).c_str(), &st), 0) << e.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.name;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    EXPECT_EQ(st.st_mtim.tv_sec, e.seconds) << e.name;
    EXPECT_EQ(st.st_mtim.tv_nsec, e.nanoseconds) << e.name;
  }
}

// base256.bin's 3000-byte size is stored in GNU base-256 form instead of octal. gnu.txt carries
// the GNU "ustar  " magic. Both must read like plain ustar entries.
TEST_F(UnpackTest, Base256SizesAndGnuHeadersRead) {
  const auto archive = TarBuilder()
                           .entry({.name = "base256.bin", .data = std::string(3000, 'b'), .base256_size = true})
                           .entry({.name = "gnu.txt", .data = "gnu", .gnu = true})
                           .end()
                           .gz();
  ASSERT_TRUE(unpack(archive));
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"base256.bin", std::string(3000, 'b')}, {"gnu.txt", "gnu"}}));
}

TEST_F(UnpackTest, TheStreamEndsAtAZeroBlockOrCleanlyBetweenEntries) {
  // after_end holds a further entry, hidden.js, followed by non-tar bytes. Wherever it is placed
  // after an end marker it must be ignored and must not make the unpack fail.
  const std::string two = TarBuilder().file("index.html", "i").file("app.js", "a").tar();
  const std::string after_end = TarBuilder().file("hidden.js", "never unpacked").tar() + "trailing garbage";
  struct Case {
    std::string name;
    Bytes archive;
  };
  // One zero block already ends the stream, and a stream that stops cleanly between entries is
  // accepted. Here the second gzip member comes after the marker and is allowed. In the refused
  // cases, a member that follows one with no marker is an error.
  const std::vector<Case> cases = {
      {"two zero blocks", gzip(two + std::string(1024, '\0'))},
      {"one zero block", gzip(two + std::string(512, '\0'))},
      {"no end marker", gzip(two)},
      {"entries and garbage after the marker", gzip(two + std::string(1024, '\0') + after_end)},
      {"a second gzip member after the marker", [&] {
         Bytes gz = gzip(two + std::string(1024, '\0'));
         const Bytes more = gzip(after_end);
         gz.insert(gz.end(), more.begin(), more.end());
         return gz;
       }()},
      {"bytes after the gzip member, after the marker", [&] {
         Bytes gz = gzip(two + std::string(1024, '\0'));
         // Bytes that are not gzip at all after the member, again after the end marker.
         gz.insert(gz.end(), {'j', 'u', 'n', 'k'});
         return gz;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    const auto stats = unpack(c.archive);
    ASSERT_TRUE(stats) << c.name << ": " << stats.error();
    EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"index.html", "i"}, {"app.js", "a"}})) << c.name;
  }
}

// The second write replaces the file rather than writing over its start: the longer first text
// must not leave a tail after "second".
TEST_F(UnpackTest, ALaterEntryOfTheSamePathReplacesTheFile) {
  ASSERT_TRUE(unpack(TarBuilder().file("app.js", "first, longer").file("app.js", "second").end().gz()));
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"app.js", "second"}}));
}

TEST_F(UnpackTest, TenThousandSmallFiles) {
  TarBuilder builder;
  builder.file("index.html", std::string(kIndex));
  // i % 100 spreads the files over chunks/0 to chunks/99. With chunks itself that is 101
  // directories, and index.html makes 10,001 files.
  for (int i = 0; i < 10'000; ++i) {
    builder.file("chunks/" + std::to_string(i % 100) + "/chunk-" + std::to_string(i) + ".js",
                 "export const n = " + std::to_string(i) + ";\n");
  }
  const auto stats = unpack(builder.end().gz());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files, 10'001u);
  EXPECT_EQ(stats->directories, 101u);
  EXPECT_EQ(read_text(staging_ / "chunks/99/chunk-9999.js"), "export const n = 9999;\n");
  EXPECT_EQ(read_text(staging_ / "chunks/0/chunk-0.js"), "export const n = 0;\n");
  EXPECT_EQ(staged_files().size(), 10'001u);
}

// ---- Bounds on what an archive unpacks to ------------------------------------------------------

TEST_F(UnpackTest, AGzipBombIsRefusedBeforeItsDataIsWritten) {
  // 16 MiB of zeros compress to about 16 KiB.
  const auto archive = TarBuilder().file("index.html", "i").file("zeros.bin", std::string(16 << 20, '\0')).end().gz();
  // 16 MiB of zeros compress far below the 1 MiB limit, so only the sizes in the tar headers can
  // trigger the refusal. zeros.bin must not exist, not even partly written.
  ASSERT_LT(archive.size(), 50'000u);
  const auto result = unpack(archive, {.max_bytes = 1 << 20, .max_entries = 100});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle unpacks to more than 1048576 bytes");
  EXPECT_FALSE(fs::exists(staging_ / "zeros.bin"));
}

TEST_F(UnpackTest, ManyFilesTogetherPastTheByteBoundStopAtIt) {
  TarBuilder builder;
  // 40 files of 100,000 bytes are 4,000,000 bytes against a 1,000,000 bound. The files that fit
  // must be written before the one that crosses the bound is refused, which is why at least
  // 900,000 bytes are expected on disk.
  for (int i = 0; i < 40; ++i) builder.file("part-" + std::to_string(i) + ".bin", std::string(100'000, 'z'));
  const auto result = unpack(builder.end().gz(), {.max_bytes = 1'000'000, .max_entries = 100});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle unpacks to more than 1000000 bytes");
  EXPECT_LE(staged_bytes(), 1'000'000u);
  EXPECT_GE(staged_bytes(), 900'000u);  // the files within the bound were written
}

TEST_F(UnpackTest, HeaderRecordsCountAgainstTheByteBound) {
  TarBuilder builder;
  // 100 pax headers of about 10,000 bytes each pass 500,000 bytes, though the only file is one
  // byte: header records count toward the bound.
  for (int i = 0; i < 100; ++i) builder.pax({{"comment", std::string(10'000, 'c')}});
  const auto result = unpack(builder.file("index.html", "i").end().gz(), {.max_bytes = 500'000, .max_entries = 100});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle unpacks to more than 500000 bytes");
}

TEST_F(UnpackTest, TheEntryBoundCountsFilesAndTheDirectoriesMadeForThem) {
  struct Case {
    std::string name;
    TarBuilder archive;
    bool fits;
  };
  // Builds n one-byte files; with max_entries 10, ten fit and eleven do not.
  auto files = [](int n) {
    TarBuilder b;
    for (int i = 0; i < n; ++i) b.file("f" + std::to_string(i), "x");
    return b;
  };
  // Directories created for a file's parents count as entries too. "1/…/9/file" is nine
  // directories plus a file, 10 entries. Adding "10/" makes 11.
  const std::vector<Case> cases = {
      {"ten files", files(10), true},
      {"eleven files", files(11), false},
      {"a file with nine parents", TarBuilder().file("1/2/3/4/5/6/7/8/9/file", "x"), true},
      {"a file with ten parents", TarBuilder().file("1/2/3/4/5/6/7/8/9/10/file", "x"), false},
      {"eleven directory entries", [] {
         TarBuilder b;
         for (int i = 0; i < 11; ++i) b.dir("d" + std::to_string(i));
         return b;
       }(),
       false},
  };
  // Copied rather than taken by reference, because end() changes the builder and the vector is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    const auto result = unpack(c.archive.end().gz(), {.max_bytes = 1 << 20, .max_entries = 10});
    EXPECT_EQ(result.has_value(), c.fits) << c.name;
    // The exact error is checked only for cases that were refused as expected; an unexpected
    // success is already reported above.
    if (!c.fits && !result) {
      EXPECT_EQ(result.error(), "frontend bundle has more than 10 entries") << c.name;
    }
    // The bound holds on disk, not only in the count.
    const auto on_disk = std::distance(fs::recursive_directory_iterator(staging_), fs::recursive_directory_iterator());
    EXPECT_LE(on_disk, 10) << c.name;
  }
}

// The default byte bound, shown at its edge without writing gigabytes: an entry whose data
// ends exactly at 2 GiB passes it (and then fails for its missing data), one byte more does not.
TEST_F(UnpackTest, TheDefaultByteBoundIsTwoGibibytes) {
  // 2 GiB is 2147483648. The bound counts header bytes too: a 512-byte header plus gib2 - 512
  // bytes of data ends exactly at the bound. No data or end marker follows, so the unpack then
  // fails for the missing data.
  const std::uint64_t gib2 = 2ull << 30;
  const auto at = unpack(TarBuilder().entry({.name = "big.bin", .header_size = gib2 - 512}).gz());
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), "tar stream ends inside entry big.bin");
  fs::remove_all(staging_);
  fs::create_directories(staging_);
  // One byte more is refused on the size alone, before any data is looked for.
  const auto past = unpack(TarBuilder().entry({.name = "big.bin", .header_size = gib2 - 511}).gz());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "frontend bundle unpacks to more than 2147483648 bytes");
}

// The default entry bound at its edge, in one unpack and without a hundred thousand files on
// disk: every entry is the same file, which counts each time it is written (a later one
// replaces the earlier) and holds its own number. Of 100,001 entries the 100,000th is the last
// one written, and the next is refused.
TEST_F(UnpackTest, TheDefaultEntryBoundIsOneHundredThousand) {
  // Each entry is a header plus one block holding six data bytes, so every copy has the same
  // header and checksum. Only the data is rewritten per copy.
  const std::string entry = TarBuilder().file("e", "000000").tar();
  ASSERT_EQ(entry.size(), 1024u);  // the header, then the data padded to a block
  std::string tar;
  // Reserved up front: the stream is about 100 MB, and the loop appends 100,001 times.
  tar.reserve(100'001 * entry.size() + 1024);
  char number[8];
  for (int i = 1; i <= 100'001; ++i) {
    // %06d fills six digits plus the NUL in the 8-byte buffer. For i = 100000 that is "100000",
    // which the final assertion expects as the surviving content.
    std::snprintf(number, sizeof number, "%06d", i);
    tar += entry;
    // tar.size() - 512 is the start of the data block just appended; the six digits overwrite
    // "000000".
    tar.replace(tar.size() - 512, 6, number);
  }
  // An end marker after entry 100,001, so the refusal is the only reason the unpack can fail.
  tar.append(1024, '\0');
  const auto too_many = unpack(gzip(tar));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "frontend bundle has more than 100000 entries");
  EXPECT_EQ(staged_files(), (std::map<std::string, std::string>{{"e", "100000"}}));
}

// ---- Links planted on disk before the unpack ---------------------------------------------------

TEST_F(UnpackTest, ALinkPlantedAsADirectoryIsNeverFollowed) {
  // staging/assets is a link to outside the root. The unpack must refuse to create a file through
  // it, and TearDown confirms nothing appeared outside.
  fs::create_directory_symlink(home_.outside(), staging_ / "assets");
  const auto result = unpack(TarBuilder().file("index.html", "i").file("assets/victim.txt", "overwritten").end().gz());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to unpack assets/victim.txt: Not a directory (os error 20)");
}

// The same planted link, met first as a directory entry, then as a parent of one.
TEST_F(UnpackTest, ALinkPlantedAsADirectoryEntryIsNeverFollowed) {
  fs::create_directory_symlink(home_.outside(), staging_ / "assets");
  const auto result = unpack(TarBuilder().dir("assets/").dir("assets/sub/").end().gz());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

// A planted file link is replaced by a regular file holding the new data; the target outside stays
// unwritten, which TearDown checks.
TEST_F(UnpackTest, ALinkPlantedAsAFileIsReplacedNotWrittenThrough) {
  fs::create_symlink(home_.outside() / "victim.txt", staging_ / "index.html");
  ASSERT_TRUE(unpack(TarBuilder().file("index.html", "new index").end().gz()));
  EXPECT_FALSE(fs::is_symlink(staging_ / "index.html"));
  EXPECT_EQ(read_text(staging_ / "index.html"), "new index");
}

// Here the staging directory passed in is itself a link to outside, and the unpack is refused
// before it writes anything.
TEST_F(UnpackTest, ADestinationThatIsALinkIsRefused) {
  const fs::path link = home_.root() / "linked-staging";
  fs::create_directory_symlink(home_.outside(), link);
  const auto result = unpack_tar_gz(TarBuilder().file("victim.txt", "overwritten").end().gz(), link, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessaline::frontend_cache
