// The updater against a release server on 127.0.0.1 and an installed executable in a
// temporary folder.
#include "extensions/updater/updater.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace tessaline::updater {
namespace {

using tessaline::testing::Route;
using testing::kInstalled;
using testing::kRunningVersion;
using testing::PublishedRelease;
using testing::UpdateFixture;

// One progress report: bytes downloaded so far and the total, when one is known; the defaulted
// `==` lets whole sequences be compared.
struct Progress {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
  bool operator==(const Progress&) const = default;
};

struct InstallRun {
  // Starts as an error, so a run whose result was never set cannot pass as a success.
  Result<std::string> answer = Err("not run");
  std::vector<Progress> progress;
};

// Installs as version `kRunningVersion` and keeps every progress report in the order it arrives; a
// default stop token never asks to stop.
InstallRun install(const UpdaterSettings& settings, std::stop_token stop = {}) {
  InstallRun run;
  const ProgressSink record = [&run](std::uint64_t d, std::optional<std::uint64_t> t) {
    run.progress.push_back({d, t});
  };
  run.answer = download_and_install(settings, kRunningVersion, record, std::move(stop));
  return run;
}
InstallRun install(const UpdateFixture& fixture) { return install(fixture.settings()); }

// The size of the temporary file beside the executable, once there is one.
std::optional<std::uintmax_t> temporary_size(const UpdateFixture& fixture) {
  for (const auto& name : fixture.folder()) {
    // `rfind` from position 0 is a prefix test for the temporary file's name.
    if (name.rfind(".tessaline.tmp-", 0) != 0) continue;
    std::error_code error;
    // The error-code overload skips a file that is renamed or removed between the listing and this
    // call, instead of throwing.
    const auto size = std::filesystem::file_size(fixture.executable().parent_path() / name, error);
    if (!error) return size;
  }
  return std::nullopt;
}

bool wait_for(const std::function<bool()>& condition) {
  // Polls every 10 ms for about ten seconds, then checks one last time.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(UpdateCheck, AnswersOnlyAHigherVersion) {
  struct Case {
    const char* version;
    bool available;
  };
  // Versions compare as semantic versions: 0.126.6-rc.1 is newer because its patch is higher,
  // 0.126.5-rc.1 is older than the release it precedes, 0.126.5+build.9 equals 0.126.5 because
  // build metadata is ignored, and 0.9.0 is older because 9 < 126 numerically.
  const Case cases[] = {
      {"0.127.0", true},          {"0.126.6-rc.1", true},  {"1.0.0", true},    {"0.126.5", false},
      {"0.126.5+build.9", false}, {"0.126.5-rc.1", false}, {"0.126.4", false}, {"0.9.0", false},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so the server's request list holds only this check's requests.
    UpdateFixture fixture;
    fixture.publish(PublishedRelease{.version = c.version});
    const auto check = check_for_update(fixture.settings(), kRunningVersion);
    ASSERT_TRUE(check) << c.version << ": " << check.error();
    if (c.available) {
      EXPECT_EQ(check->to_json().dump(), R"({"available":true,"version":")" + std::string(c.version) +
                                             R"(","notes":"Release )" + c.version +
                                             R"(","date":"2025-01-31T12:00:00Z"})");
    } else {
      EXPECT_EQ(check->to_json().dump(), R"({"available":false,"version":null,"notes":null,"date":null})") << c.version;
    }
    // A check downloads nothing and changes nothing.
    EXPECT_EQ(fixture.requested_paths(), std::vector<std::string>{testing::kDocumentPath}) << c.version;
    // The check asks the server not to serve a cached document.
    EXPECT_EQ(fixture.server.requests().at(0).header("Cache-Control"), "no-cache");
    EXPECT_EQ(fixture.installed(), kInstalled);
  }
}

TEST(UpdateCheck, ServerAndDocumentFailuresAreErrors) {
  struct Case {
    const char* name;
    std::function<void(UpdateFixture&)> arrange;
    std::string error;
  };
  // With nothing arranged, the document path has no route and the server answers 404.
  const Case cases[] = {
      {"a missing document", [](UpdateFixture&) {}, "cannot fetch the release document: HTTP 404 Not Found"},
      {"a server error", [](UpdateFixture& f) { f.server.route(testing::kDocumentPath, {.status = 500}); },
       "cannot fetch the release document: HTTP 500 Internal Server Error"},
      {"a document that is not JSON",
       [](UpdateFixture& f) { f.server.route(testing::kDocumentPath, {.body = "<html>maintenance</html>"}); },
       "invalid release document: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"a version of the wrong type",
       [](UpdateFixture& f) { f.server.route(testing::kDocumentPath, {.body = R"({"version":127,"platforms":{}})"}); },
       "invalid release document: \"version\" must be a string"},
      {"a newer release without this platform",
       [](UpdateFixture& f) { f.publish(PublishedRelease{.platform = "darwin-aarch64"}); },
       "the release 0.127.0 has no package for linux-x86_64"},
      // A check answers only what an install would take: the version the signature binds.
      {"a newer release signed as an older version",
       [](UpdateFixture& f) {
         // The document offers 0.127.0 but the signature binds 0.126.0, so the check already
         // refuses.
         f.publish(PublishedRelease{.trusted_comment = testing::trusted_comment("tessaline-0.127.0", "0.126.0")});
       },
       "the package is signed as version 0.126.0, which is not newer than this 0.126.5; nothing was installed"},
      {"a newer release without a signature",
       [](UpdateFixture& f) { f.publish(PublishedRelease{.signature = ""}); },
       "the release 0.127.0 has no signature for linux-x86_64; nothing was installed"},
      {"a document over its bound",
       [](UpdateFixture& f) {
         // 100 bytes is below the size of the published document, so the fetch stops at the bound.
         f.bounds.max_document_bytes = 100;
         f.publish(PublishedRelease{});
       },
       "cannot fetch the release document: response body exceeds the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    UpdateFixture fixture;
    c.arrange(fixture);
    const auto check = check_for_update(fixture.settings(), kRunningVersion);
    ASSERT_FALSE(check) << c.name;
    // Only the prefix is compared; the updater may add detail after it.
    EXPECT_EQ(check.error().substr(0, c.error.size()), c.error) << c.name << ": " << check.error();
  }

  UpdateFixture fixture;
  fixture.publish(PublishedRelease{});
  // "0.126" has two parts, so the running version itself is rejected.
  const auto bad_running = check_for_update(fixture.settings(), "0.126");
  ASSERT_FALSE(bad_running);
  EXPECT_EQ(bad_running.error(), "the application's version \"0.126\" is not a semantic version");
}

TEST(UpdateInstall, ANewerSignedPackageReplacesTheExecutableWhole) {
  struct Case {
    SignatureAlgorithm algorithm;
    mode_t mode;
  };
  // Each algorithm runs with its own mode, to show the new file keeps the old file's permissions.
  for (const auto [algorithm, mode] :
       {Case{SignatureAlgorithm::prehashed, 0755}, Case{SignatureAlgorithm::pure, 0750}}) {
    const std::string name =
        std::string(algorithm == SignatureAlgorithm::prehashed ? "ED" : "Ed") + ", mode " + std::to_string(mode);
    UpdateFixture fixture;
    ::chmod(fixture.executable().c_str(), mode);
    PublishedRelease release{.algorithm = algorithm};
    // 32 KiB pieces: the 300 KiB package arrives in about ten.
    release.package_route = Route{.body = release.package, .piece_size = 32 * 1024};
    fixture.publish(release);
    const struct stat before = fixture.installed_stat();

    const InstallRun run = install(fixture);
    ASSERT_TRUE(run.answer) << name << ": " << run.answer.error();
    EXPECT_EQ(*run.answer, "0.127.0");
    EXPECT_EQ(fixture.installed(), release.package) << name;
    const struct stat after = fixture.installed_stat();
    // Masking with 07777 keeps the permission bits and drops the file-type bits.
    EXPECT_EQ(after.st_mode & 07777, mode) << name;
    EXPECT_NE(after.st_ino, before.st_ino) << name << ": a new file renamed into place, not the old one rewritten";
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessaline"}) << name << ": no temporary file left";

    // Progress: from nothing to the whole, rising, with the announced size, a bounded number of times.
    const std::uint64_t size = release.package.size();
    ASSERT_GE(run.progress.size(), 2u) << name;
    EXPECT_EQ(run.progress.front(), (Progress{0, size})) << name;
    EXPECT_EQ(run.progress.back(), (Progress{size, size})) << name;
    for (std::size_t i = 1; i < run.progress.size(); ++i) {
      EXPECT_GT(run.progress[i].downloaded, run.progress[i - 1].downloaded) << name << " event " << i;
    }
    // At most one report per 64 KiB plus the first and the last: 307200 / 65536 = 4 (integer
    // division), + 2 = 6.
    EXPECT_LE(run.progress.size(), size / (64 * 1024) + 2) << name;
  }
}

TEST(UpdateInstall, NothingButAWholeNewerPackageSignedByTheTrustedKeyIsInstalled) {
  // 200 KiB, that is 204800 bytes, the figure the last case's error announces.
  const std::string package = testing::package_bytes(200 * 1024);
  struct Case {
    const char* name;
    std::function<void(UpdateFixture&, PublishedRelease&)> arrange;
    std::string error;
    bool package_fetched;
  };
  // Signs with the same trusted comment as a default release, so only the bytes, the key or the
  // algorithm differ from a good signature.
  const auto signed_by = [](const testing::TestSigner& signer, const std::string& bytes, SignatureAlgorithm algorithm) {
    return signer.signature_base64(byte_view(bytes),
                                   {algorithm, testing::trusted_comment("tessaline-0.127.0", "0.127.0")});
  };
  const std::string not_matching =
      "the package's signature does not verify (the signature does not match the file); "
      "nothing was installed";
  // `package_fetched` tells whether the package was requested after the document; cases refused on
  // the signature alone stop after one request.
  const Case cases[] = {
      {"a signature over other bytes (ED)",
       [&](UpdateFixture& f, PublishedRelease& r) {
         // Signed over the package plus one byte, so the downloaded package fails verification.
         r.signature = signed_by(f.signer, package + "x", SignatureAlgorithm::prehashed);
       },
       not_matching, true},
      {"a signature over other bytes (Ed)",
       [&](UpdateFixture& f, PublishedRelease& r) {
         r.signature = signed_by(f.signer, "other", SignatureAlgorithm::pure);
       },
       not_matching, true},
      {"a signature by another key",
       [&](UpdateFixture&, PublishedRelease& r) {
         // Signed by a separate TestSigner; only the prefix is compared, so the key named after
         // "by key " is not fixed here.
         r.signature = signed_by(testing::TestSigner(), package, SignatureAlgorithm::prehashed);
       },
       "the package's signature is not trusted: the signature is by key ", false},
      {"a signature by another key under the trusted key id",
       [&](UpdateFixture& f, PublishedRelease& r) {
         // Same key id as the trusted key but a different signer, so the trusted comment fails
         // before any download.
         r.signature = signed_by(testing::TestSigner(f.signer.key_id()), package, SignatureAlgorithm::pure);
       },
       // Its trusted comment is checked first, before anything is fetched.
       "the package's signature does not verify (the signature's trusted comment does not verify); nothing was "
       "installed",
       false},
      {"a truncated package (ED)",
       [&](UpdateFixture&, PublishedRelease& r) {
         // One byte short of the signed package; the route's length matches the shortened body, so
         // only verification catches it.
         r.package_route = Route{.body = package.substr(0, package.size() - 1)};
       },
       not_matching, true},
      {"a truncated package (Ed)",
       [&](UpdateFixture& f, PublishedRelease& r) {
         // A pure signature over the whole package, with only its first 1000 bytes served.
         r.signature = signed_by(f.signer, package, SignatureAlgorithm::pure);
         r.package_route = Route{.body = package.substr(0, 1000)};
       },
       not_matching, true},
      {"a connection closed before the announced end",
       [&](UpdateFixture&, PublishedRelease& r) {
         // Announces the full length but sends 100000 bytes, so the connection ends early.
         r.package_route = Route{.body = package.substr(0, 100000), .content_length = package.size()};
       },
       "download failed: ", true},
      {"a changed trusted comment",
       [&](UpdateFixture& f, PublishedRelease& r) {
         std::string file = f.signer.signature_file(
             byte_view(package),
             {SignatureAlgorithm::prehashed, testing::trusted_comment("tessaline-0.127.0", "0.126.0")});
         // 15 is the length of "version:0.126.0"; rewriting the version in the signature file
         // leaves its trusted-comment signature no longer matching.
         file.replace(file.find("version:0.126.0"), 15, "version:0.127.0");
         r.signature = testing::base64(file);
       },
       "the package's signature does not verify (the signature's trusted comment does not verify); nothing was "
       "installed",
       false},
      // An older build, signed in its day, offered under a newer version with its own signature.
      {"an older signed package offered under a newer version",
       [](UpdateFixture&, PublishedRelease& r) {
         // The document claims 9.9.9, but the package's file name and its signature both say
         // 0.126.0; the signed version decides, before anything is downloaded.
         r.version = "9.9.9";
         r.file_name = "tessaline-0.126.0";
         r.trusted_comment = testing::trusted_comment("tessaline-0.126.0", "0.126.0");
       },
       "the package is signed as version 0.126.0, which is not newer than this 0.126.5; nothing was installed",
       false},
      {"a package signed as the running version",
       [](UpdateFixture&, PublishedRelease& r) {
         r.trusted_comment = testing::trusted_comment("tessaline-0.127.0", "0.126.5");
       },
       "the package is signed as version 0.126.5, which is not newer than this 0.126.5; nothing was installed",
       false},
      {"a trusted comment naming another newer version",
       [](UpdateFixture&, PublishedRelease& r) {
         r.trusted_comment = testing::trusted_comment("tessaline-0.127.0", "0.128.0");
       },
       "the package is signed as version 0.128.0, not as the release's 0.127.0; nothing was installed", false},
      {"a trusted comment whose version differs only in build metadata",
       [](UpdateFixture&, PublishedRelease& r) {
         // The signed version must equal the release's version as written; equal precedence with
         // other build metadata is not enough.
         r.trusted_comment = testing::trusted_comment("tessaline-0.127.0", "0.127.0+other");
       },
       "the package is signed as version 0.127.0+other, not as the release's 0.127.0; nothing was installed", false},
      {"a trusted comment naming another file",
       [](UpdateFixture&, PublishedRelease& r) {
         r.trusted_comment = testing::trusted_comment("tessaline-0.127.0-aarch64", "0.127.0");
       },
       "the package is signed as the file \"tessaline-0.127.0-aarch64\", not as \"tessaline-0.127.0\" (the last "
       "part of its URL); nothing was installed",
       false},
      {"a trusted comment without a version",
       [](UpdateFixture&, PublishedRelease& r) {
         r.trusted_comment = "timestamp:1700000000\tfile:tessaline-0.127.0";
       },
       "the package's signature is invalid: the trusted comment names no version where one belongs", false},
      {"no signature for a newer version", [](UpdateFixture&, PublishedRelease& r) { r.signature = ""; },
       "the release 0.127.0 has no signature for linux-x86_64; nothing was installed", false},
      {"a signature that is not Base64",
       [](UpdateFixture&, PublishedRelease& r) { r.signature = "untrusted comment:"; },
       "the package's signature is invalid: the signature is not valid Base64", false},
      {"an equal version", [](UpdateFixture&, PublishedRelease& r) { r.version = "0.126.5"; },
       "no newer version to install: the newest release is 0.126.5 and this is 0.126.5", false},
      {"an older version", [](UpdateFixture&, PublishedRelease& r) { r.version = "0.126.4"; },
       "no newer version to install: the newest release is 0.126.4 and this is 0.126.5", false},
      {"a missing package", [](UpdateFixture&, PublishedRelease& r) { r.package_route = Route{.status = 404}; },
       "download failed: HTTP 404 Not Found", true},
      {"a package over the bound", [](UpdateFixture& f, PublishedRelease&) { f.bounds.max_package_bytes = 100 * 1024; },
       "download failed: response body exceeds the limit of 102400 bytes (204800 announced)", true},
  };
  for (const auto& c : cases) {
    UpdateFixture fixture;
    PublishedRelease release{.package = package};
    // Arranged before `publish`, so changes to the release and to the bounds are in place when it
    // signs and serves.
    c.arrange(fixture, release);
    fixture.publish(release);
    const struct stat before = fixture.installed_stat();

    const InstallRun run = install(fixture);
    ASSERT_FALSE(run.answer) << c.name;
    EXPECT_EQ(run.answer.error().substr(0, c.error.size()), c.error) << c.name << ": " << run.answer.error();
    EXPECT_EQ(fixture.installed(), kInstalled) << c.name;
    // The same inode shows the executable was neither replaced nor rewritten through a new file.
    EXPECT_EQ(fixture.installed_stat().st_ino, before.st_ino) << c.name;
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessaline"}) << c.name;
    const auto paths = fixture.requested_paths();
    // Two requests mean the document and then the package.
    EXPECT_EQ(paths.size() == 2, c.package_fetched) << c.name << ": " << paths.size() << " requests";
  }
}

// Both signature algorithms: "ED" hashed on the way, "Ed" checked from the file once whole.
constexpr SignatureAlgorithm kAlgorithms[] = {SignatureAlgorithm::prehashed, SignatureAlgorithm::pure};
const char* algorithm_name(SignatureAlgorithm algorithm) {
  return algorithm == SignatureAlgorithm::prehashed ? "ED" : "Ed";
}

// Publishes a release signed with `algorithm` whose package arrives in pieces of `piece_size`
// bytes with `pause` after each.
PublishedRelease publish_trickled(UpdateFixture& fixture, SignatureAlgorithm algorithm, std::size_t piece_size,
                                  std::chrono::milliseconds pause) {
  PublishedRelease release{.algorithm = algorithm};
  // Each piece is followed by `pause`, which slows the download enough for a test to see it
  // halfway.
  release.package_route = Route{.body = release.package, .piece_size = piece_size, .piece_pause = pause};
  fixture.publish(release);
  return release;
}

// The package reaches the disk as it arrives, in a temporary file beside the executable, for
// both signature algorithms ("ED" hashed on the way, "Ed" checked from the file once whole);
// the executable changes only at the end.
TEST(UpdateInstall, ThePackageIsWrittenBesideTheExecutableAsItArrives) {
  for (const auto algorithm : kAlgorithms) {
    const char* name = algorithm_name(algorithm);
    UpdateFixture fixture;
    const PublishedRelease release =
        publish_trickled(fixture, algorithm, 128 * 1024, std::chrono::milliseconds(300));

    // The install runs on its own thread while this one watches the folder.
    auto running = std::async(std::launch::async, [&] { return install(fixture); });
    std::optional<std::uintmax_t> seen;
    // With 128 KiB pieces and 300 ms pauses, the 300 KiB package takes three pieces, long enough
    // to see a partly written temporary file.
    ASSERT_TRUE(wait_for([&] {
      seen = temporary_size(fixture);
      return seen && *seen > 0;
    })) << name << ": no temporary file with a part of the package";
    // Part of the package is on disk while the executable still holds the old program.
    EXPECT_LT(*seen, release.package.size()) << name;
    EXPECT_EQ(fixture.installed(), kInstalled) << name;

    const InstallRun run = running.get();
    ASSERT_TRUE(run.answer) << name << ": " << run.answer.error();
    EXPECT_EQ(fixture.installed(), release.package) << name;
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessaline"}) << name;
  }
}

TEST(UpdateInstall, ACancelledDownloadEndsAtOnceAndLeavesNothing) {
  for (const auto algorithm : kAlgorithms) {
    const char* name = algorithm_name(algorithm);
    UpdateFixture fixture;
    // A first piece, then ten seconds of silence.
    (void)publish_trickled(fixture, algorithm, 64 * 1024, std::chrono::seconds(10));
    const struct stat before = fixture.installed_stat();

    std::stop_source source;
    auto running = std::async(std::launch::async, [&] { return install(fixture.settings(), source.get_token()); });
    ASSERT_TRUE(wait_for([&] { return temporary_size(fixture).value_or(0) > 0; })) << name;
    // The extra 200 ms lets the download settle into waiting for the next piece before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
    // Bounded so that a download which ignores the stop fails here, instead of hanging the test.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    const auto waited = std::chrono::steady_clock::now() - stopped_at;
    const InstallRun run = running.get();
    ASSERT_FALSE(run.answer) << name;
    EXPECT_EQ(run.answer.error(), "download failed: cancelled") << name;
    // "At once" means within 500 ms of the stop request.
    EXPECT_LT(waited, std::chrono::milliseconds(500)) << name;
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessaline"}) << name;
    EXPECT_EQ(fixture.installed(), kInstalled) << name;
    EXPECT_EQ(fixture.installed_stat().st_ino, before.st_ino) << name;
  }
}

// With the clock standing still only the first report and the last go out, however many
// pieces the package comes in: the reports are paced by the settings' clock.
TEST(UpdateInstall, ProgressIsPacedByTheSettingsClock) {
  UpdateFixture fixture;
  PublishedRelease release;
  // 16 KiB pieces with 2 ms pauses: about 19 pieces, each a chance for a report.
  release.package_route =
      Route{.body = release.package, .piece_size = 16 * 1024, .piece_pause = std::chrono::milliseconds(2)};
  fixture.publish(release);
  FakeClock frozen;
  UpdaterSettings settings = fixture.settings();
  settings.clock = &frozen;
  const InstallRun run = install(settings);
  ASSERT_TRUE(run.answer) << run.answer.error();
  const std::uint64_t size = release.package.size();
  // Only the first and last reports, however many pieces arrived.
  EXPECT_EQ(run.progress, (std::vector<Progress>{{0, size}, {size, size}}));
}

// From an https release server, neither the document nor the package may come over plain http,
// whatever the server redirects to; a redirect that stays on https is followed, and the package
// keeps the name the document gave it.
TEST(UpdateInstall, ARedirectFromHttpsToHttpIsRefused) {
  using tessaline::testing::TlsServer;
  struct Case {
    const char* name;
    const char* redirected;  // the path on the https server that redirects
    bool to_plain;           // to the same path on a plain http server, else to /cdn/a1b2c3 on https
    std::string error;       // empty: installed
  };
  const Case cases[] = {
      {"the document to http", testing::kDocumentPath, true,
       "cannot fetch the release document: refused a redirect from https to http: "},
      {"the package to http", "/packages/tessaline-0.127.0", true,
       "download failed: refused a redirect from https to http: "},
      {"the package to https", "/packages/tessaline-0.127.0", false, ""},
  };
  for (const auto& c : cases) {
    UpdateFixture fixture(TlsServer::Transport::https);
    // A second server on plain HTTP; the https fixture's redirect points at it.
    TlsServer plain({.transport = TlsServer::Transport::http});
    const PublishedRelease release;
    fixture.publish(release);
    // Something is served there, so the refusal must come from the updater and not from a missing
    // route; the test checks this server got no request.
    plain.route(c.redirected, {.body = "served over plain http"});
    fixture.server.route("/cdn/a1b2c3", {.body = release.package});
    // A relative target stays on the same https server, where the package is served.
    fixture.server.route(c.redirected, Route::redirect(c.to_plain ? plain.url(c.redirected) : "/cdn/a1b2c3"));

    const InstallRun run = install(fixture);
    if (c.error.empty()) {
      ASSERT_TRUE(run.answer) << c.name << ": " << run.answer.error();
      EXPECT_EQ(fixture.installed(), release.package) << c.name;
      continue;
    }
    ASSERT_FALSE(run.answer) << c.name;
    // The error ends with the refused redirect's URL.
    EXPECT_EQ(run.answer.error(), c.error + plain.url(c.redirected)) << c.name;
    EXPECT_TRUE(plain.requests().empty()) << c.name;
    EXPECT_EQ(fixture.installed(), kInstalled) << c.name;
    EXPECT_EQ(fixture.folder(), std::vector<std::string>{"tessaline"}) << c.name;
  }
}

TEST(UpdateInstall, AnInstallTheUserMayNotReplaceIsRefusedBeforeAnythingIsFetched) {
  struct Case {
    const char* name;
    std::function<void(UpdateFixture&)> arrange;
    std::string reason;
  };
  // One case has the fake package manager own the executable, the other makes the file 0555; the
  // updater refuses both.
  const Case cases[] = {
      {"owned by the package manager",
       [](UpdateFixture& f) { f.packages->own(f.executable(), "the system's package manager (dpkg)"); },
       "it was installed by the system's package manager (dpkg)"},
      {"read-only", [](UpdateFixture& f) { ::chmod(f.executable().c_str(), 0555); }, "it is read-only for this user"},
  };
  for (const auto& c : cases) {
    UpdateFixture fixture;
    fixture.publish(PublishedRelease{});
    c.arrange(fixture);
    const InstallRun run = install(fixture);
    ASSERT_FALSE(run.answer) << c.name;
    EXPECT_EQ(run.answer.error(), "cannot update " + fixture.executable().native() + ": " + c.reason +
                                      "; update the application through the system's package manager instead")
        << c.name;
    EXPECT_EQ(fixture.installed(), kInstalled) << c.name;
    // Refused before any request or progress report.
    EXPECT_TRUE(fixture.requested_paths().empty()) << c.name;
    EXPECT_TRUE(run.progress.empty()) << c.name;
  }
}

TEST(UpdateInstall, WithoutAKnownExecutableOrAValidKeyNothingHappens) {
  UpdateFixture fixture;
  fixture.publish(PublishedRelease{});
  UpdaterSettings settings = fixture.settings();
  // Without an executable path there is nothing to replace; a null progress sink is passed.
  settings.executable.reset();
  auto answer = download_and_install(settings, kRunningVersion, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cannot update: the location of the running application is unknown");

  settings = fixture.settings();
  // The outer Base64 decodes, but the key inside it does not.
  settings.public_key = testing::base64("untrusted comment: x\nnot a key\n");
  answer = download_and_install(settings, kRunningVersion, nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the updater's public key is invalid: the public key is not valid Base64");
  // Neither call sent a request or touched the executable.
  EXPECT_TRUE(fixture.requested_paths().empty());
  EXPECT_EQ(fixture.installed(), kInstalled);
}

}  // namespace
}  // namespace tessaline::updater
