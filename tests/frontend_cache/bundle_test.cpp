// Staging a bundle (apply_bundle) in a temporary home, and downloading one from TLS servers on
// 127.0.0.1. Every apply test ends by showing that nothing outside the cache root changed.
#include "frontend_cache/bundle.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache_home.h"
#include "support/files.h"
#include "support/sha256.h"
#include "tar_builder.h"
#include "tls_server.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using testing::CacheHome;
using testing::TarBuilder;
using testing::tree_listing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// kApp is the app version handed to every apply_bundle call and the version kBuiltIn reports as
// served. kVersion is the bundle version the manifests carry by default, so it also names the
// version folder most tests inspect.
constexpr std::string_view kApp = "0.126.5";
constexpr std::string_view kVersion = "0.126.5-web.1";

// A failed read becomes the error text in angle brackets, so an EXPECT_EQ on a missing file fails
// and shows why instead of stopping the test.
std::string read_text(const fs::path& path) {
  auto text = read_file_text(path);
  return text ? *text : "<" + text.error().text() + ">";
}

// A small valid gzip'd tar with a "./" entry, a top-level index.html and one nested asset. Both
// files carry the marker, so a test can tell which apply's files are on disk: the marker "v1"
// gives index.html the text "<!doctype html>v1".
Bytes good_archive(std::string_view marker = "v1") {
  return TarBuilder()
      .dir("./")
      .file("./index.html", "<!doctype html>" + std::string(marker))
      .file("./assets/app.js", "console.log('" + std::string(marker) + "')")
      .end()
      .gz();
}

// A manifest that fits the given bytes: its digest and size are computed from the archive, so an
// apply fails only where a test changes a field or the bytes. source_commit and schema_version are
// left at their defaults.
FrontendManifest manifest_for(const Bytes& archive, std::string version = std::string(kVersion)) {
  FrontendManifest m;
  m.version = std::move(version);
  m.min_app_version = "0.126.0";
  m.download_url = "https://releases.invalid/bundle.tar.gz";
  m.sha256 = sha256_hex(archive);
  m.file_size = archive.size();
  m.generated_at = "2026-01-01T00:00:00Z";
  return m;
}

// What is served when no cached bundle is active: the app's own version, with the digest and
// generated-at values empty.
const ServedValues kBuiltIn{std::string(kApp), std::nullopt, std::nullopt};

// SetUp lists everything under the temporary home except the cache root, and TearDown compares a
// fresh listing with it. Every test on this fixture therefore also checks that no file outside the
// root was written, removed, retimed or re-moded.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = home_.listing_outside_root(); }
  void TearDown() override { EXPECT_EQ(home_.listing_outside_root(), before_) << "something outside the cache root changed"; }

  // Calls apply_bundle with the fixture's root and kApp. On success the result is the staged
  // version, or nullopt when nothing was staged.
  Result<std::optional<std::string>> apply(const FrontendManifest& manifest, const Bytes& archive,
                                           const ServedValues& served = kBuiltIn) {
    return apply_bundle(root(), manifest, served, std::string(kApp), archive);
  }
  fs::path root() const { return home_.root(); }
  // These are paths only; none of them is created here.
  fs::path version_dir(std::string_view version = kVersion) const { return root() / "versions" / version; }
  fs::path pending() const { return root() / "PENDING.json"; }

  CacheHome home_;
  std::string before_;
};

// After a first apply the bundle sits under versions/<version>, the staging folder is gone, and
// CURRENT.json is not written. PENDING.json holds the manifest fields in this exact order, with
// source_commit null because manifest_for never sets it.
TEST_F(ApplyTest, StagesTheBundleInItsVersionDirectoryAndRecordsItAsPending) {
  const Bytes archive = good_archive();
  const auto staged = apply(manifest_for(archive), archive);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, std::optional<std::string>(kVersion));
  EXPECT_EQ(read_text(version_dir() / "index.html"), "<!doctype html>v1");
  EXPECT_EQ(read_text(version_dir() / "assets/app.js"), "console.log('v1')");
  EXPECT_FALSE(fs::exists(root() / "staging"));
  EXPECT_FALSE(fs::exists(root() / "CURRENT.json"));
  EXPECT_EQ(read_text(pending()), R"({"version":"0.126.5-web.1","min_app_version":"0.126.0","source_commit":null,)"
                                  R"("sha256":")" + sha256_hex(archive) +
                                      R"(","generated_at":"2026-01-01T00:00:00Z"})");
}

// Whatever bits the archive carries and whatever the umask, nothing of a staged bundle can be
// changed by anyone but its owner, and nothing in it runs with other rights.
TEST_F(ApplyTest, NoStagedFileOrFolderIsWritableByOthersOrSetuidWhateverTheArchiveSays) {
  // With umask 0 the process masks nothing, so any group or other write bit, or any setuid bit,
  // that appears on disk is one apply left in place. The old umask is restored right after the
  // call.
  const mode_t old_umask = ::umask(0);
  // The entries cover open and closed directories, a sticky directory, setuid and setgid files and
  // an executable script. "implicit" and "implicit/deeper" have no entries of their own, so apply
  // must create them.
  const Bytes archive = TarBuilder()
                            .entry({.name = "./", .type = '5', .mode = 0777})
                            .entry({.name = "./index.html", .data = "<!doctype html>", .mode = 0666})
                            .entry({.name = "./run.sh", .data = "#!/bin/sh", .mode = 0777})
                            .entry({.name = "./setuid", .data = "x", .mode = 04777})
                            .entry({.name = "./setgid", .data = "x", .mode = 02775})
                            .entry({.name = "./open/", .type = '5', .mode = 01777})
                            .entry({.name = "./open/app.js", .data = "js", .mode = 0664})
                            .entry({.name = "./shut/", .type = '5', .mode = 0500})
                            .entry({.name = "./shut/inner.css", .data = "css", .mode = 0644})
                            .entry({.name = "./implicit/deeper/file.txt", .data = "t", .mode = 0646})
                            .end()
                            .gz();
  const auto staged = apply(manifest_for(archive), archive);
  ::umask(old_umask);
  ASSERT_TRUE(staged) << staged.error();

  // Executable bits survive and everything else is capped: 0777 and 04777 both become 0755, 0666
  // and 0646 become 0644, and directories become 0755. The exception is "shut", where 0500 becomes
  // 0700. The empty path is the version folder itself.
  const struct {
    const char* path;
    mode_t mode;
  } expected[] = {
      {"", 0755},  // the version folder: the archive's "./"
      {"index.html", 0644},
      {"run.sh", 0755},
      {"setuid", 0755},
      {"setgid", 0755},
      {"open", 0755},
      {"open/app.js", 0644},
      {"shut", 0700},  // its owner can still fill and delete it
      {"shut/inner.css", 0644},
      {"implicit", 0755},
      {"implicit/deeper", 0755},
      {"implicit/deeper/file.txt", 0644},
  };
  // First pass: no entry under the version folder may carry group or other write, setuid, setgid
  // or sticky bits. lstat is used so that a link would be judged as itself and not by its target.
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(version_dir())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX), 0u)
        << entry.path() << " has mode " << std::oct << (st.st_mode & 07777);
    ++seen;
  }
  // The iterator does not yield the version folder itself, so it should meet 11 entries for the
  // table's 12 rows. This shows that nothing beyond the table was unpacked.
  EXPECT_EQ(seen, std::size(expected) - 1) << "every entry was looked at";
  // Second pass: each expected path, the version folder included, has exactly its expected
  // permission bits.
  for (const auto& e : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat((version_dir() / e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << "\"" << e.path << "\" has mode " << std::oct << (st.st_mode & 07777);
  }
  // The bundle can still be replaced whole, its closed folder included.
  const Bytes next = good_archive("v2");
  // The second archive has no "shut" folder, so its absence shows the whole earlier directory was
  // removed, even though it held a folder that started as 0500.
  ASSERT_TRUE(apply(manifest_for(next), next));
  EXPECT_FALSE(fs::exists(version_dir() / "shut"));
}

TEST_F(ApplyTest, TheManifestDigestMatchesWhateverItsCaseAndSurroundingWhiteSpace) {
  const Bytes archive = good_archive();
  const std::string digest = sha256_hex(archive);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The spellings are the digest in upper case, with a trailing newline, with a leading space and
  // tab plus CRLF, and with trailing bytes outside ASCII. Every one of them must be accepted.
  for (const std::string& written : {upper, digest + "\n", " \t" + upper + "\r\n", digest + "\xE2\x80\x83"}) {
    SCOPED_TRACE("sha256 " + testing::shown(written));
    // Each spelling starts from an empty cache, so files staged in one iteration cannot make the
    // next one pass.
    fs::remove_all(root());
    auto manifest = manifest_for(archive);
    manifest.sha256 = written;
    const auto staged = apply(manifest, archive);
    ASSERT_TRUE(staged) << testing::shown(written) << ": " << staged.error();
    // The record holds the digest as computed, never the manifest's spelling.
    EXPECT_THAT(read_text(pending()), HasSubstr(R"("sha256":")" + digest + R"(")")) << testing::shown(written);
  }
}

TEST_F(ApplyTest, ADigestMismatchNamesBothDigestsAndTouchesNothing) {
  const Bytes archive = good_archive();
  auto manifest = manifest_for(archive);
  const std::string other = sha256_hex(byte_view("something else"));
  std::string other_upper = other;
  for (char& c : other_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The manifest names another archive's digest in upper case with padding. The expected error
  // shows that digest in lower case and trimmed, followed by the computed one.
  manifest.sha256 = "  " + other_upper + "\n";
  const auto result = apply(manifest, archive);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle sha256 mismatch: expected " + other + ", got " + sha256_hex(archive));
  // The cache root is never created, so the digest check runs before anything is written.
  EXPECT_FALSE(fs::exists(root()));
}

// Versions of the right shape whose text is still no single directory name: build metadata
// may hold a "/" (or a NUL, from a JSON escape).
TEST_F(ApplyTest, AVersionThatIsNoPlainDirectoryNameIsRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string version;
    std::string shown;
  };
  // The cases are a slash, a climb out with "../", and an embedded NUL. The explicit length of 15
  // keeps the NUL inside the std::string. The error text spells it as the shown field gives.
  const std::vector<Case> cases = {
      {"0.126.5+a/b-web.1", "0.126.5+a/b-web.1"},
      {"0.126.5+../../../x-web.1", "0.126.5+../../../x-web.1"},
      {std::string("0.126.5+\0-web.1", 15), "0.126.5+\xEF\xBF\xBD-web.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const Bytes archive = good_archive();
    const auto result = apply(manifest_for(archive, c.version), archive);
    ASSERT_FALSE(result) << c.shown;
    EXPECT_EQ(result.error(), "frontend bundle version is not a plain directory name: " + c.shown);
    // The root stays absent, so the version's name is checked before any file is written.
    EXPECT_FALSE(fs::exists(root())) << c.shown;
  }
}

TEST_F(ApplyTest, TheReCheckDecidesBeforeAnythingElse) {
  const Bytes archive = good_archive();
  const auto manifest = manifest_for(archive);

  // The same bytes are already served: nothing to stage, and nothing on disk made.
  const auto unchanged = apply(manifest, archive, {"0.126.5-web.0", sha256_hex(archive), std::nullopt});
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, std::nullopt);
  EXPECT_FALSE(fs::exists(root()));

  // A schema_version of 2 combined with a digest that could never match is refused with the schema
  // error, not a mismatch. This shows the schema check comes before the digest check.
  auto schema_2 = manifest;
  schema_2.schema_version = 2;
  schema_2.sha256 = "not even checked";
  const auto refused = apply(schema_2, archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported frontend manifest schema_version: 2");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ApplyTest, ABundleWithoutATopLevelIndexIsRefusedAndItsStagingDeleted) {
  struct Case {
    std::string name;
    Bytes archive;
  };
  // The cases are index.html only below the top level, index.html as a directory, and no entries
  // at all. All three give the same error and leave no staging folder, version folder or pending
  // record.
  const std::vector<Case> cases = {
      {"index.html only in a sub-directory", TarBuilder().file("dist/index.html", "x").file("app.js", "y").end().gz()},
      {"index.html is a directory", TarBuilder().dir("index.html/").file("index.html/x", "x").end().gz()},
      {"an empty archive", TarBuilder().end().gz()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = apply(manifest_for(c.archive), c.archive);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "frontend bundle is missing index.html") << c.name;
    EXPECT_FALSE(fs::exists(root() / "staging")) << c.name;
    EXPECT_FALSE(fs::exists(version_dir())) << c.name;
    EXPECT_FALSE(fs::exists(pending())) << c.name;
  }
}

TEST_F(ApplyTest, AFailedUnpackLeavesNoNewPendingRecord) {
  // An earlier apply's record stays exactly as it was; none appears where there was none.
  const Bytes older = good_archive("old");
  // This first apply, for version web.0, writes the PENDING.json that the failed apply below must
  // leave byte for byte.
  ASSERT_TRUE(apply(manifest_for(older, "0.126.5-web.0"), older));
  const std::string old_record = read_text(pending());

  // The "../escape.js" entry climbs out of the unpack folder. The served values name web.0 with no
  // digest, so the archive is not skipped as already served.
  const Bytes hostile = TarBuilder().file("index.html", "x").file("../escape.js", "y").end().gz();
  const auto result = apply(manifest_for(hostile), hostile, {"0.126.5-web.0", std::nullopt, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unsafe bundle entry path: ../escape.js");
  EXPECT_EQ(read_text(pending()), old_record);
  EXPECT_FALSE(fs::exists(version_dir()));

  // Second half: with no record present, a failed unpack must not create one.
  fs::remove(pending());
  const auto again = apply(manifest_for(hostile), hostile);
  ASSERT_FALSE(again);
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(ApplyTest, WhatAFailedApplyLeftInStagingNeverReachesTheNextBundle) {
  const Bytes archive = good_archive();
  fs::create_directories(root() / "staging/leftover");
  // This path is relative to the home and is the same folder as root()/"staging". The files stand
  // in for what an earlier failed apply left behind.
  home_.dir().write(".local/share/com.tessaline.agent/frontend-cache/staging/leftover/old.js", "old");
  home_.dir().write(".local/share/com.tessaline.agent/frontend-cache/staging/index.html", "stale");
  ASSERT_TRUE(apply(manifest_for(archive), archive));
  EXPECT_FALSE(fs::exists(version_dir() / "leftover"));
  EXPECT_EQ(read_text(version_dir() / "index.html"), "<!doctype html>v1");
}

TEST_F(ApplyTest, TheActiveBundlesDirectoryIsNotTouched) {
  const Bytes active = good_archive("active");
  ASSERT_TRUE(apply(manifest_for(active, "0.126.5-web.1"), active));
  // Renaming the record to CURRENT.json marks web.1 as the active bundle for the rest of the test.
  fs::rename(pending(), root() / "CURRENT.json");
  const std::string active_listing = tree_listing(root() / "versions/0.126.5-web.1");
  const std::string current = read_text(root() / "CURRENT.json");

  const Bytes next = good_archive("next");
  // The served values now report the active bundle's version, digest and generation time. The next
  // manifest is web.2 with a later generated_at.
  const ServedValues served{"0.126.5-web.1", sha256_hex(active), "2026-01-01T00:00:00Z"};
  auto manifest = manifest_for(next, "0.126.5-web.2");
  manifest.generated_at = "2026-02-01T00:00:00Z";
  const auto staged = apply(manifest, next, served);
  ASSERT_TRUE(staged) << staged.error();
  // web.2 is staged beside the active bundle, and neither the active folder nor CURRENT.json
  // changes.
  EXPECT_EQ(tree_listing(root() / "versions/0.126.5-web.1"), active_listing);
  EXPECT_EQ(read_text(root() / "CURRENT.json"), current);
  EXPECT_EQ(read_text(root() / "versions/0.126.5-web.2/index.html"), "<!doctype html>next");
}

TEST_F(ApplyTest, AnEarlierDirectoryOfTheSameVersionIsReplacedWhole) {
  // A leftover file is planted in the version's folder before the apply. Afterwards only the
  // archive's files may remain.
  home_.dir().write(".local/share/com.tessaline.agent/frontend-cache/versions/0.126.5-web.1/stale.js", "stale");
  const Bytes archive = good_archive();
  ASSERT_TRUE(apply(manifest_for(archive), archive));
  EXPECT_FALSE(fs::exists(version_dir() / "stale.js"));
  EXPECT_EQ(read_text(version_dir() / "index.html"), "<!doctype html>v1");
}

// Links planted under the cache root before an apply, each pointing at a folder of the user's
// (the fixture shows that folder unchanged afterwards).
TEST_F(ApplyTest, LinksPlantedInTheCacheAreNeverFollowed) {
  struct Case {
    std::string planted;  // relative to the root
    std::string error;    // empty: the apply succeeds and the link is gone
  };
  // A link at staging or at the version folder is replaced by a real directory and the apply
  // succeeds. A link at "versions" makes the apply fail with exactly this OS error text and no
  // pending record.
  const std::vector<Case> cases = {
      {"staging", ""},
      {"versions/0.126.5-web.1", ""},
      {"versions", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("link at " + c.planted);
    fs::remove_all(root());
    // The parent is created only so that the link can be made. The link itself points at the
    // home's "outside" folder.
    fs::create_directories((root() / c.planted).parent_path());
    fs::create_directory_symlink(home_.outside(), root() / c.planted);
    const Bytes archive = good_archive();
    const auto result = apply(manifest_for(archive), archive);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.planted << ": " << result.error();
      EXPECT_FALSE(fs::is_symlink(root() / c.planted)) << c.planted;
      EXPECT_EQ(read_text(version_dir() / "index.html"), "<!doctype html>v1") << c.planted;
    } else {
      ASSERT_FALSE(result) << c.planted;
      EXPECT_EQ(result.error(), c.error) << c.planted;
      EXPECT_FALSE(fs::exists(pending())) << c.planted;
    }
    // Whatever the outcome, nothing is unpacked through the link. The fixture's TearDown also
    // shows that the rest of "outside" is unchanged.
    EXPECT_FALSE(fs::exists(home_.outside() / "index.html")) << c.planted;
  }
}

TEST_F(ApplyTest, TheUnpackBoundsGivenAreTheOnesApplied) {
  const Bytes archive = TarBuilder().file("index.html", std::string(10'000, 'i')).end().gz();
  // A 10,000-byte index.html against a 4096-byte bound: the bounds passed here replace the default
  // ones. The apply fails on size before any pending record is written.
  const auto result =
      apply_bundle(root(), manifest_for(archive), kBuiltIn, std::string(kApp), archive, {.max_bytes = 4096, .max_entries = 10});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle unpacks to more than 4096 bytes");
  EXPECT_FALSE(fs::exists(pending()));
}

// ---- Download ---------------------------------------------------------------------------------

using tessaline::testing::Route;
using tessaline::testing::TlsServer;

TEST(DownloadPlan, CarriesTheBoundsOfTheBundleDownload) {
  using namespace std::chrono_literals;
  // The plan allows 10 s to connect and 120 s each for the response and the body, with no overall
  // limit. It sends no extra headers and keeps the body. The body is cut at 209,715,200 bytes (200
  // × 1,048,576, i.e. 200 MiB) rather than failing.
  const auto plan = download_plan("https://releases.invalid/b.tar.gz");
  EXPECT_EQ(plan.client.timeouts.connect, std::optional(std::chrono::milliseconds(10s)));
  EXPECT_EQ(plan.client.timeouts.response, std::optional(std::chrono::milliseconds(120s)));
  EXPECT_EQ(plan.client.timeouts.body, std::optional(std::chrono::milliseconds(120s)));
  EXPECT_EQ(plan.client.timeouts.total, std::nullopt);
  EXPECT_EQ(plan.request.url, "https://releases.invalid/b.tar.gz");
  EXPECT_TRUE(plan.request.headers.empty());
  EXPECT_EQ(plan.request.max_body_bytes, std::optional<std::uint64_t>(209'715'200));
  EXPECT_EQ(plan.request.on_body_limit, http::BodyLimit::truncate);
  EXPECT_TRUE(plan.request.keep_body);
}

TEST(Download, GetsTheArchiveWithAPlainGet) {
  TlsServer server;
  const Bytes archive = good_archive();
  server.route("/bundle.tar.gz", {.body = std::string(archive.begin(), archive.end())});
  // A TLS server on loopback serves the archive. Exactly one GET arrives for the path, and it
  // carries no Cache-Control header.
  const auto body = download(server.url("/bundle.tar.gz"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, archive);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/bundle.tar.gz");
  EXPECT_EQ(server.requests()[0].header("Cache-Control"), std::nullopt);
}

TEST(Download, FailuresCarryThePrefix) {
  TlsServer server;
  // Three servers are used: a trusted one, one whose certificate chains to an untrusted CA, and a
  // plain http one that is reached only through a redirect.
  TlsServer untrusted({.certificate = TlsServer::Certificate::untrusted_ca});
  server.route("/missing", {.status = 404, .body = "not here"});
  server.route("/broken", {.status = 500, .body = "oops"});
  server.route("/to-file", Route::redirect("file:///etc/passwd"));
  TlsServer plain({.transport = TlsServer::Transport::http});
  plain.route("/bundle.tar.gz", {.body = "x"});
  server.route("/to-http", Route::redirect(plain.url("/bundle.tar.gz")));
  untrusted.route("/bundle.tar.gz", {.body = "x"});
  struct Case {
    std::string name;
    std::string url;
    std::string error;  // exact, or only a prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"404", server.url("/missing"), "frontend bundle download failed: HTTP status 404 Not Found"},
      {"500", server.url("/broken"), "frontend bundle download failed: HTTP status 500 Internal Server Error"},
      {"redirect to file:", server.url("/to-file"),
       "frontend bundle download failed: unsupported URL scheme \"file\" in file:///etc/passwd (only http and https)"},
      {"untrusted certificate", untrusted.url("/bundle.tar.gz"), "frontend bundle download failed: SSL certificate problem*"},
      {"redirect from https to http", server.url("/to-http"),
       "frontend bundle download failed: refused a redirect from https to http: " + plain.url("/bundle.tar.gz")},
  };
  // In memory, and into the cache's download folder, which keeps nothing of a refused answer.
  CacheHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in_memory = download(c.url);
    // Each URL is tried both in memory and through download_archive into the cache root, and both
    // must give the same error.
    const auto to_file = download_archive(home.root(), c.url);
    for (const std::string& error : {in_memory ? std::string("<none>") : in_memory.error(),
                                     to_file ? std::string("<none>") : to_file.error()}) {
      if (c.error.ends_with('*')) {
        EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 1))) << c.name;
      } else {
        EXPECT_EQ(error, c.error) << c.name;
      }
    }
    // fs::is_empty throws if the folder is absent, so the download folder must both exist and be
    // empty after every failure.
    EXPECT_TRUE(fs::is_empty(home.root() / "download")) << c.name;
  }
  // Neither the untrusted server nor the plain http server receives any request: the handshake
  // fails first, and the redirect to http is refused before it is followed.
  EXPECT_EQ(untrusted.requests().size(), 0u);
  EXPECT_EQ(plain.requests().size(), 0u);
}

// Reuses ApplyTest, so the downloads here also fall under the check that nothing outside the cache
// root changed.
class DownloadAndApplyTest : public ApplyTest {};

// The cap as download() sets it, shown with a smaller one: the bytes past it are not read, and
// the shortened archive then fails the digest.
TEST_F(DownloadAndApplyTest, ABodyPastTheCapIsCutAndThenRefusedByTheDigest) {
  TlsServer server;
  const Bytes archive = TarBuilder().file("index.html", "i").file("big.bin", std::string(8000, 'b')).end().gz();
  server.route("/bundle.tar.gz", {.body = std::string(archive.begin(), archive.end())});
  auto plan = download_plan(server.url("/bundle.tar.gz"));
  // The cap is set to half the archive. Because on_body_limit truncates, fetch_archive succeeds
  // and returns exactly the first half, which then fails the digest of the full archive.
  plan.request.max_body_bytes = archive.size() / 2;
  const auto body = fetch_archive(plan);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() / 2)));
  const auto result = apply(manifest_for(archive), *body);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "frontend bundle sha256 mismatch: expected " + sha256_hex(archive) + ", got " + sha256_hex(*body));
}

// The real cap, once: 250 MiB served, 200 MiB read.
TEST_F(DownloadAndApplyTest, A250MebibyteBodyIsCutAt200MebibytesAndRefusedByTheDigest) {
  TlsServer server;
  // The body is 250 MiB of zero bytes with one byte set every 4096 bytes, so it is not uniform.
  // Its full digest is taken before the body is moved into the route.
  std::string body(250u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
  const std::string full_digest = sha256_hex(byte_view(body));
  server.route("/bundle.tar.gz", {.body = std::move(body)});
  const auto downloaded = download(server.url("/bundle.tar.gz"));
  ASSERT_TRUE(downloaded) << downloaded.error();
  // 209,715,200 is 200 << 20, so the default cap stopped the read at 200 MiB.
  EXPECT_EQ(downloaded->size(), 209'715'200u);
  // The manifest is built from empty bytes, and its digest is then replaced with the full 250 MiB
  // body's, so the mismatch reports the cut body's digest.
  FrontendManifest manifest = manifest_for({});
  manifest.sha256 = full_digest;
  const auto result = apply(manifest, *downloaded);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "frontend bundle sha256 mismatch: expected " + full_digest + ", got " + sha256_hex(*downloaded));
}

}  // namespace
}  // namespace tessaline::frontend_cache
