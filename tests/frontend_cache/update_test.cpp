// The update check end to end: a release server over real TLS on 127.0.0.1, archives built by
// the test, the cache in a temporary data directory, and the scheme serving the result.
#include "frontend_cache/update.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "frontend_cache/activation.h"
#include "frontend_cache/health.h"
#include "frontend_protocol/serve.h"
#include "platform/mock/mock_app.h"
#include "support/log.h"
#include "support/sha256.h"
#include "tar_builder.h"
#include "test_support.h"
#include "tls_server.h"

// The built-in asset table served() falls back on. Its index body is the "builtin index" text
// expected before activation.
const tessaline::EmbeddedTable& test_builtin_assets();

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::mock::MockApp;
using testing::Route;
using testing::TarBuilder;
using testing::TlsServer;

// The manifest path routed on the test server; requests to it carry a check query appended by the
// code under test.
constexpr std::string_view kManifestPath = "/tessaline-releases/frontend-latest.json";

// A clock whose wall time cannot be read: the check throws in the middle.
class BrokenClock final : public Clock {
 public:
  // Monotonic time works as usual, so only the wall-time read fails.
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  // The check and run_check are expected to turn this exception into an error result whose text is
  // the exception's message.
  std::chrono::system_clock::time_point wall_now() const override { throw std::runtime_error("clock unplugged"); }
  // Never waits, so nothing in a check that uses this clock is slowed by it.
  void sleep_for(std::chrono::nanoseconds) override {}
};

// The constructor points the mock app's data directory into a temporary directory, serves a
// three-entry archive and publishes a manifest naming it with its true digest. A plain check()
// therefore stages "0.126.5-web.1". Tests republish or reroute to change that.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    app_->set_data_dir(dir_.path() / "data");
    archive_ = TarBuilder()
                   .file("index.html", "<title>bundle</title>")
                   .dir("assets")
                   .file("assets/x.js", "bundle script")
                   .end()
                   .gz();
    server_.route("/bundle.tar.gz", Route{.body = std::string(archive_.begin(), archive_.end())});
    publish("0.126.5-web.1", sha256_hex(ByteView(archive_)));
  }

  // Builds the manifest JSON by concatenation. extra is placed just before the closing brace. With
  // `,"schema_version":2` the key appears twice, and the "schema 2" case expects the later value
  // to count.
  void publish(const std::string& version, const std::string& sha256, const std::string& extra = "") {
    server_.route(std::string(kManifestPath),
                  Route{.body = R"({"schema_version":1,"version":")" + version + R"(","download_url":")" +
                                server_.url("/bundle.tar.gz") + R"(","sha256":")" + sha256 + "\"" + extra + "}"});
  }

  // Every version the hook of the settings was told of, with the events already sent by then.
  UpdateSettings settings() {
    // The hook records each version with the number of events the app had emitted by then. "after
    // 1 event(s)" shows the hook runs after the ready event is sent.
    return UpdateSettings{server_.url(kManifestPath), &clock_,
                          [this](const platform::App&, const std::string& version) {
                            // Guarded because checks also run on async threads; told() takes the
                            // same lock to read.
                            const std::lock_guard lock(told_mutex_);
                            told_.push_back(version + " after " + std::to_string(app_->emitted().size()) + " event(s)");
                          }};
  }
  std::vector<std::string> told() {
    const std::lock_guard lock(told_mutex_);
    return told_;
  }
  // Every check shares in_flight_, which lets tests see whether it was set and released.
  Result<std::optional<std::string>> check() { return check_and_apply(*app_, settings(), in_flight_); }

  fs::path root() const { return dir_.path() / "data" / "frontend-cache"; }

  // What the scheme answers for `path`, resolving the active bundle as the application does.
  std::string served(const std::string& path) const {
    // Answers as the app would: the active bundle's directory comes first, resolved for app
    // version 0.126.5 on each request, and the built-in table answers what it lacks. The result is
    // "status body", for example "200 bundle script".
    const AssetTable builtin(test_builtin_assets());
    const frontend_protocol::Sources sources{&builtin, [this]() -> std::optional<fs::path> {
                                               auto active = resolve_active(root(), "0.126.5");
                                               if (!active) return std::nullopt;
                                               return active->dir;
                                             }};
    const auto response = frontend_protocol::serve(sources, {"GET", "tessaline-app://localhost" + path, {}});
    return std::to_string(response.status) + " " + std::string(response.body.begin(), response.body.end());
  }

  testing::TempDir dir_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();  // version 0.126.5
  TlsServer server_;
  FakeClock clock_;
  // The one-check-at-a-time flag; a check sets it while running, and the tests expect it false
  // after every check ends.
  std::atomic<bool> in_flight_{false};
  Bytes archive_;
  // Captures log lines at info level and above; several tests compare them exactly.
  log::Capture capture_{"info"};
  std::mutex told_mutex_;
  std::vector<std::string> told_;
};

TEST_F(UpdateTest, ABundleIsStagedAnnouncedActivatedAtTheNextStartAndServedWithTheBuiltInFilesBehindIt) {
  const auto staged = check();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "0.126.5-web.1");
  // The flag is released even on success.
  EXPECT_FALSE(in_flight_.load());

  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "frontend-update-ready");
  EXPECT_EQ(app_->emitted()[0].payload.dump(), R"({"version":"0.126.5-web.1"})");
  // One hook call for one staged version, made after the one event.
  EXPECT_EQ(told(), std::vector<std::string>{"0.126.5-web.1 after 1 event(s)"});

  const auto requests = server_.requests();
  // Three requests in order: the manifest, its .minisig signature beside it, and the archive. Both
  // manifest requests carry the same check query and no-cache.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, std::string(kManifestPath) + "?check=1700000000000");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  // Asked for beside the manifest; this server has none (404), so the manifest is unsigned.
  EXPECT_EQ(requests[1].target, std::string(kManifestPath) + ".minisig?check=1700000000000");
  EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[2].target, "/bundle.tar.gz");

  const std::string digest = sha256_hex(ByteView(archive_));
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                "INFO app_lib::frontend_cache: frontend hot cache: checking app_version=0.126.5 served_version=0.126.5 "
                "served_sha256=None served_generated_at=None",
                "INFO app_lib::frontend_cache: frontend hot cache: downloading manifest_version=0.126.5-web.1 "
                "manifest_source_commit=None app_version=0.126.5 served_version=0.126.5",
                "INFO app_lib::frontend_cache: frontend hot cache: staged 0.126.5-web.1"}));
  // The pending record holds the version and the archive's digest; the other fields are empty.
  EXPECT_EQ(read_pending(root()), (ActiveVersion{"0.126.5-web.1", std::nullopt, std::nullopt, digest, std::nullopt}));

  // Staged, not served: the window keeps the built-in dashboard until activation.
  EXPECT_EQ(served("/"), "200 <!doctype html><title>builtin</title>builtin index\n");

  // The next start.
  const auto activated = activate_pending_at_startup(*app_);
  // Activation makes the staged bundle active. "/settings" has no file, so it gets the bundle's
  // index, and a file missing from the bundle falls back to the built-in table. Only a file
  // neither has is a 404.
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(*activated, "0.126.5-web.1");
  EXPECT_EQ(served("/"), "200 <title>bundle</title>");
  EXPECT_EQ(served("/settings"), "200 <title>bundle</title>");
  EXPECT_EQ(served("/assets/x.js"), "200 bundle script");
  EXPECT_EQ(served("/assets/only-builtin.js").substr(0, 4), "200 ") << "a file the bundle lacks comes from the app";
  EXPECT_EQ(served("/assets/missing.js"), "404 not found");
}

// The second check compares the manifest with the pending record, and the digest matches. It adds
// exactly two log lines, checking and skipped. served_version is now the pending version, and
// there is no second event or hook call.
TEST_F(UpdateTest, CheckingAgainAfterStagingSkipsTheSameBundle) {
  ASSERT_TRUE(check());
  const std::size_t before = capture_.lines().size();
  const auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, std::nullopt);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines.back(),
            "INFO app_lib::frontend_cache: frontend hot cache: skipped manifest_version=0.126.5-web.1 "
            "app_version=0.126.5 served_version=0.126.5-web.1 reason=content_unchanged");
  EXPECT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(told().size(), 1u);
}

// What the check compares a manifest against, with both records on disk or either: the pending
// record first, then the active bundle (only one that resolves), each value on its own.
TEST_F(UpdateTest, TheServedValuesComeFromThePendingRecordThenTheActiveBundle) {
  // p and c are 64-character digests for the pending and the current record. In the case list, a
  // pending record lends its version first. A value it lacks comes from the current record, and
  // only if that resolves. With no record, served_version is the app version and both other values
  // are None.
  const std::string p(64, 'p'), c(64, 'c');
  const ActiveVersion full_pending{"0.126.5-web.3", std::nullopt, std::nullopt, p, "2025-02-01"};
  const ActiveVersion bare_pending{"0.126.5-web.3"};
  const ActiveVersion full_current{"0.126.5-web.2", std::nullopt, std::nullopt, c, "2025-01-01"};
  struct Case {
    const char* name;
    std::optional<ActiveVersion> pending, current;
    bool current_resolves;
    std::string served;  // the checking line after "app_version=0.126.5 "
  };
  const Case cases[] = {
      {"both records", full_pending, full_current, true,
       "served_version=0.126.5-web.3 served_sha256=Some(\"" + p + "\") served_generated_at=Some(\"2025-02-01\")"},
      {"a pending record without digest and time stamp", bare_pending, full_current, true,
       "served_version=0.126.5-web.3 served_sha256=Some(\"" + c + "\") served_generated_at=Some(\"2025-01-01\")"},
      {"a current record only", std::nullopt, full_current, true,
       "served_version=0.126.5-web.2 served_sha256=Some(\"" + c + "\") served_generated_at=Some(\"2025-01-01\")"},
      {"a pending record only", full_pending, std::nullopt, false,
       "served_version=0.126.5-web.3 served_sha256=Some(\"" + p + "\") served_generated_at=Some(\"2025-02-01\")"},
      {"a current record that does not resolve", bare_pending, full_current, false,
       "served_version=0.126.5-web.3 served_sha256=None served_generated_at=None"},
      {"no record", std::nullopt, std::nullopt, false,
       "served_version=0.126.5 served_sha256=None served_generated_at=None"},
  };
  // Every check here fails at the manifest request, after the checking line has been logged. That
  // line is all the cases compare.
  server_.route(std::string(kManifestPath), Route{.status = 404});
  for (const auto& c : cases) {
    // Fresh cache per case, so one case's records cannot carry into the next.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.current) {
      ASSERT_TRUE(write_current(root(), *c.current));
      // The current record resolves only when its version directory has an index.html;
      // elsewhere.html gives the same record with nothing to resolve.
      const std::string index = c.current_resolves ? "index.html" : "elsewhere.html";
      dir_.write("data/frontend-cache/versions/" + c.current->version + "/" + index, "current");
    }
    if (c.pending) {
      ASSERT_TRUE(write_pending(root(), *c.pending));
    }
    const std::size_t before = capture_.lines().size();
    ASSERT_FALSE(check()) << c.name;
    const auto lines = capture_.lines();
    ASSERT_GT(lines.size(), before) << c.name;
    EXPECT_EQ(lines[before],
              "INFO app_lib::frontend_cache: frontend hot cache: checking app_version=0.126.5 " + c.served)
        << c.name;
  }
}

// With both records, the digest that counts as unchanged is the pending one: a manifest that
// carries the active bundle's digest is still a new bundle to stage.
TEST_F(UpdateTest, WithBothRecordsTheDecisionFollowsThePendingRecord) {
  // The active bundle carries the served archive's digest; the pending one carries 64 'p'.
  const std::string digest = sha256_hex(ByteView(archive_));
  fs::create_directories(root());
  ASSERT_TRUE(write_current(root(), {"0.126.5-web.2", std::nullopt, std::nullopt, digest, std::nullopt}));
  dir_.write("data/frontend-cache/versions/0.126.5-web.2/index.html", "current");
  ASSERT_TRUE(write_pending(root(), {"0.126.5-web.3", std::nullopt, std::nullopt, std::string(64, 'p'), std::nullopt}));
  dir_.write("data/frontend-cache/versions/0.126.5-web.3/index.html", "pending");

  // 'P' times 64 is the pending digest in upper case, and it counts as unchanged. served_version
  // in the skip line is the pending web.3, not the active web.2.
  publish("0.126.5-web.4", std::string(64, 'P'));
  const auto unchanged = check();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, std::nullopt);
  EXPECT_EQ(capture_.lines().back(),
            "INFO app_lib::frontend_cache: frontend hot cache: skipped manifest_version=0.126.5-web.4 "
            "app_version=0.126.5 served_version=0.126.5-web.3 reason=content_unchanged");

  // The active bundle's digest differs from the pending one, so this manifest is staged and
  // replaces the pending record.
  publish("0.126.5-web.4", digest);
  const auto staged = check();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "0.126.5-web.4");
  EXPECT_EQ(read_pending(root())->version, "0.126.5-web.4");
  EXPECT_EQ(read_current(root())->version, "0.126.5-web.2") << "the active bundle stays until activation";
}

TEST_F(UpdateTest, FailuresAreAnswersWithTheirTextsAndReleaseTheFlag) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const std::string good = sha256_hex(ByteView(archive_));
  // The cases run in order on the same server, and each arrange sets its own routes. The "digest"
  // case restores the archive route that "download 500" replaced. Errors are compared by prefix,
  // because the text after it comes from the transport or the computed digest.
  const Case cases[] = {
      {"manifest 404", [&] { server_.route(std::string(kManifestPath), Route{.status = 404}); },
       "frontend manifest request failed: "},
      {"manifest 500", [&] { server_.route(std::string(kManifestPath), Route{.status = 500}); },
       "frontend manifest request failed: "},
      {"manifest not JSON", [&] { server_.route(std::string(kManifestPath), Route{.body = "<html>"}); },
       "invalid frontend manifest: "},
      {"schema 2", [&] { publish("0.126.5-web.1", good, R"(,"schema_version":2)"); },
       "unsupported frontend manifest schema_version: 2"},
      {"download 500",
       [&] {
         publish("0.126.5-web.1", good);
         server_.route("/bundle.tar.gz", Route{.status = 500});
       },
       "frontend bundle download failed: "},
      {"digest",
       [&] {
         publish("0.126.5-web.1", std::string(64, '0'));
         server_.route("/bundle.tar.gz", Route{.body = std::string(archive_.begin(), archive_.end())});
       },
       "frontend bundle sha256 mismatch: expected " + std::string(64, '0') + ", got "},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto result = check();
    ASSERT_FALSE(result) << c.name;
    // rfind(prefix, 0) == 0 holds only when the error starts with the prefix.
    EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << c.name << ": " << result.error();
    EXPECT_FALSE(in_flight_.load()) << c.name;
    EXPECT_FALSE(fs::exists(root() / "PENDING.json")) << c.name;
  }
  // No case emitted an event or called the hook.
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_TRUE(told().empty());
}

TEST_F(UpdateTest, ASecondCheckWhileOneRunsAnswersThatNothingWasStaged) {
  // The manifest is held back 500 ms before its response head, keeping the first check in flight
  // while the second starts.
  server_.route(std::string(kManifestPath),
                Route{.body = R"({"version":"0.126.5-web.1","download_url":")" + server_.url("/bundle.tar.gz") +
                              R"(","sha256":")" + sha256_hex(ByteView(archive_)) + R"("})",
                      .stall_before_head = 500ms});
  auto first = std::async(std::launch::async, [this] { return check(); });
  while (!in_flight_.load()) std::this_thread::yield();
  const auto second = run_check(*app_, settings(), in_flight_);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(*second.result, std::nullopt);
  // busy is what tells a refused concurrent check from one that found nothing to stage, since both
  // return an empty result.
  EXPECT_TRUE(second.busy) << "told apart from a check that found nothing";
  const auto staged = first.get();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "0.126.5-web.1");
}

// A quit while the check waits on the release server ends it at once, wherever it waits, and
// stages nothing; the workers then stop within their limit instead of leaving the check
// running behind the quit.
TEST_F(UpdateTest, AQuitEndsACheckThatWaitsOnTheReleaseServer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string waited_on;  // the request the server holds back
    std::string error;
  };
  // The quit lands in one of two places: before the manifest's response head arrives, or after the
  // first 16 bytes of the archive with a 10 s pause before the next piece.
  const std::string bundle(archive_.begin(), archive_.end());
  const Case cases[] = {
      {"waiting for the manifest",
       [&] { server_.route(std::string(kManifestPath), Route{.body = "{}", .stall_before_head = 10s}); },
       std::string(kManifestPath), "frontend manifest request failed: cancelled"},
      {"between two pieces of the archive",
       [&] {
         publish("0.126.5-web.1", sha256_hex(ByteView(archive_)));
         server_.route("/bundle.tar.gz", Route{.body = bundle, .piece_size = 16, .piece_pause = 10s});
       },
       "/bundle.tar.gz", "frontend bundle download failed: cancelled"},
  };
  for (const auto& c : cases) {
    // A new app per case, with its own data directory named after the case, so the quit of one
    // case cannot touch another's app, workers or cache.
    const auto app = std::make_shared<MockApp>();
    app->set_data_dir(dir_.path() / c.name);
    c.arrange();
    const std::size_t before = server_.requests().size();
    // Looks only at requests made after this case started, so an earlier case's request cannot
    // satisfy it.
    const auto server_holds_it = [&] {
      const auto requests = server_.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].target.starts_with(c.waited_on)) return true;
      }
      return false;
    };
    // Everything is captured by reference, which holds because get() is called before the loop
    // moves on.
    auto running = std::async(std::launch::async, [&] { return check_and_apply(*app, settings(), in_flight_); });
    // The quit comes once the server holds the request back: the check is waiting on it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!server_holds_it() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(server_holds_it()) << c.name << ": the request never came";
    const auto stopped_at = std::chrono::steady_clock::now();
    // The quit; shutdown returning true means the workers stopped within the limits given.
    EXPECT_TRUE(app->workers().shutdown(2s, 2s)) << c.name;
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << c.name << ": the check outlived the quit";
    // Well under the server's 10 s stall: the wait is cancelled, not allowed to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms) << c.name;
    const auto result = running.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Checks the case's own data directory; nothing was staged there.
    EXPECT_FALSE(fs::exists(dir_.path() / c.name / "frontend-cache" / "PENDING.json")) << c.name;
    EXPECT_FALSE(in_flight_.load()) << c.name;
  }
}

TEST_F(UpdateTest, ACheckThatThrowsIsAnErrorAndTheNextCheckWorks) {
  BrokenClock broken;
  // Settings with no hook, and the throwing clock. The exception becomes an error with its message
  // as text, and the flag is released.
  const auto thrown = check_and_apply(*app_, UpdateSettings{server_.url(kManifestPath), &broken}, in_flight_);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "clock unplugged");
  EXPECT_FALSE(in_flight_.load());
  // A later check with a working clock must not find the flag left set.
  const auto staged = check();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "0.126.5-web.1");
}

// The command reports a check that threw apart from the check's own errors: only the first is
// a fault.
TEST_F(UpdateTest, OnlyACheckThatThrowsEndsFaulted) {
  BrokenClock broken;
  // run_check also reports faulted, which is true only for this thrown check. The digest mismatch
  // below is an ordinary error, and the staged check is neither.
  const auto thrown = run_check(*app_, UpdateSettings{server_.url(kManifestPath), &broken}, in_flight_);
  ASSERT_FALSE(thrown.result);
  EXPECT_EQ(thrown.result.error(), "clock unplugged");
  EXPECT_TRUE(thrown.faulted);
  EXPECT_FALSE(in_flight_.load());

  publish("0.126.5-web.1", std::string(64, '0'));
  const auto mismatch = run_check(*app_, settings(), in_flight_);
  ASSERT_FALSE(mismatch.result);
  EXPECT_EQ(mismatch.result.error().rfind("frontend bundle sha256 mismatch: ", 0), 0u) << mismatch.result.error();
  EXPECT_FALSE(mismatch.faulted);

  publish("0.126.5-web.1", sha256_hex(ByteView(archive_)));
  const auto staged = run_check(*app_, settings(), in_flight_);
  ASSERT_TRUE(staged.result) << staged.result.error();
  EXPECT_EQ(*staged.result, "0.126.5-web.1");
  EXPECT_FALSE(staged.faulted);
}

// An older version's bundle is made active. Maintenance removes it at once, before any check,
// which is why CURRENT.json is gone.
TEST_F(UpdateTest, TheMaintenanceRunPrunesThenChecksOnceWhenTheDelayHasPassed) {
  fs::create_directories(root() / "versions" / "0.126.4-web.1");
  dir_.write("data/frontend-cache/versions/0.126.4-web.1/index.html", "old");
  ASSERT_TRUE(write_current(root(), {"0.126.4-web.1"}));
  start_maintenance(app_, settings(), 15s);
  app_->workers().wait_idle();
  EXPECT_FALSE(fs::exists(root() / "CURRENT.json")) << "pruned at once";
  EXPECT_TRUE(server_.requests().empty()) << "no check before the delay";
  // At 1 ms before the 15 s delay nothing has been requested. At the delay exactly one check runs,
  // and no timer remains afterwards, so the check does not repeat.
  app_->advance(15s - 1ms);
  app_->workers().wait_idle();
  EXPECT_TRUE(server_.requests().empty());
  app_->advance(1ms);
  app_->workers().wait_idle();
  EXPECT_EQ(server_.requests().size(), 3u) << "one check: the manifest, its signature and the archive";
  EXPECT_TRUE(read_pending(root()));
  EXPECT_EQ(app_->pending_timers(), 0u);
}

TEST_F(UpdateTest, TheMaintenanceRunLogsAFailedCheck) {
  // A 503 manifest; the failure must appear as a warning naming the check's own error text.
  server_.route(std::string(kManifestPath), Route{.status = 503});
  start_maintenance(app_, settings(), 15s);
  app_->workers().wait_idle();
  app_->advance(15s);
  app_->workers().wait_idle();
  const auto lines = capture_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("WARN app_lib: frontend hot cache check failed: frontend manifest request failed: ", 0),
            0u)
      << lines.back();
}

}  // namespace
}  // namespace tessaline::frontend_cache

namespace tessaline::frontend_cache {
namespace {

// A bundle that failed its trial, or that the user turned away from, is not downloaded again,
// whatever case or white space the manifest writes its digest in; any other digest still is.
TEST_F(UpdateTest, ABundleRefusedByItsHealthIsNotStagedAgain) {
  // upper is the digest in upper case, so the refusal check shows it ignores case.
  const std::string sha = sha256_hex(ByteView(archive_));
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Health health;
    std::string manifest_sha;
    // A reason names the skip expected in the log; null marks the case where the bundle is staged.
    const char* reason;  // null: staged
  };
  Health bad;
  // A failed trial records the version, the digest and why it failed. A declined bundle is
  // recorded by digest alone.
  bad.bad.push_back({"0.126.5-web.1", sha, "no answered call within 20 s of the page's load"});
  Health declined;
  declined.declined.push_back(sha);
  Health other;
  // A failure recorded for a different digest must not block this bundle.
  other.bad.push_back({"0.126.5-web.1", std::string(64, 'a'), "no answered call"});
  const Case cases[] = {
      {"failed its trial", bad, sha, "failed_health_check"},
      {"failed, digest in upper case with a line end", bad, upper + "\\n", "failed_health_check"},
      {"declined by the user", declined, sha, "declined_by_user"},
      {"another digest failed", other, sha, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh cache per case, so no case finds an earlier case's pending record.
    fs::remove_all(root());
    // The health record is written under the data directory, beside frontend-cache rather than
    // inside it.
    ASSERT_TRUE(write_health(dir_.path() / "data", c.health));
    publish("0.126.5-web.1", c.manifest_sha);
    const std::size_t requests = server_.requests().size();
    const std::size_t lines = capture_.lines().size();
    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    if (c.reason == nullptr) {
      EXPECT_EQ(*checked, std::optional<std::string>("0.126.5-web.1"));
      continue;
    }
    EXPECT_EQ(*checked, std::nullopt);
    // A refused digest stops before the download: only the manifest and its signature are
    // requested.
    EXPECT_EQ(server_.requests().size(), requests + 2) << "the manifest and its signature only, no archive";
    EXPECT_FALSE(read_pending(root()));
    const auto now = capture_.lines();
    ASSERT_GT(now.size(), lines);
    // A hex digest never ends in 'n', so a final 'n' marks the escaped case. The log shows that
    // digest as parsed, with a real newline.
    const std::string shown_sha = c.manifest_sha.back() == 'n' ? upper + "\n" : c.manifest_sha;
    EXPECT_EQ(now.back(), "INFO app_lib::frontend_cache: frontend hot cache: skipped manifest_version=0.126.5-web.1 "
                          "app_version=0.126.5 sha256=" + shown_sha + " reason=" + c.reason);
  }
}

}  // namespace
}  // namespace tessaline::frontend_cache
