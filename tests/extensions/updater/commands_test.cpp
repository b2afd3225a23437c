// The updater's commands through the real bridge and the application's permission tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "extensions/updater/updater.h"
#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "updater_fixture.h"

namespace tessaline::updater {
namespace {

using platform::mock::MockApp;
using testing::PublishedRelease;
using testing::UpdateFixture;

// Shared between the responder and the test. The thread field records who answered, so a test can
// tell a worker's answer from one given on the calling thread.
struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<Json>> result;
  std::thread::id thread;
};

class UpdaterCommandsTest : public ::testing::Test {
 protected:
  UpdaterCommandsTest() {
    auto permissions = load_permissions();
    EXPECT_TRUE(permissions) << permissions.error();
    // A copy is kept before the tables are moved into the bridge, so that granted() can still be
    // queried.
    permissions_ = *permissions;
    bridge_ = std::make_unique<bridge::Bridge>(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
    install_updater(*bridge_, fixture_.settings());
  }

  // Takes raw message text, so tests can send JSON that has no args key. The responder stores the
  // result and its thread under the lock before notifying.
  std::shared_ptr<Answer> send(const std::string& message, const std::string& window = "main") {
    auto answer = std::make_shared<Answer>();
    bridge_->handle(app_, platform::Sender{window, "tessaline-app://localhost/", true}, message,
                    platform::Responder([answer](Result<Json> r) {
                      std::lock_guard lock(answer->mutex);
                      answer->result = std::move(r);
                      answer->thread = std::this_thread::get_id();
                      answer->done.notify_all();
                    }));
    return answer;
  }

  // Waits up to 30 seconds. An unanswered call fails the test and gives the error "unanswered".
  static Result<Json> wait(const std::shared_ptr<Answer>& answer) {
    std::unique_lock lock(answer->mutex);
    EXPECT_TRUE(answer->done.wait_for(lock, std::chrono::seconds(30), [&] { return answer->result.has_value(); }));
    return answer->result.value_or(Err(std::string("unanswered")));
  }

  UpdateFixture fixture_;
  bridge::Permissions permissions_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
};

TEST_F(UpdaterCommandsTest, TheMainWindowIsGrantedTheCommandsAndNoOtherWindowIs) {
  const auto granted = permissions_.granted("main");
  for (const char* command : {"updater:check", "updater:download_and_install", "updater:cancel"}) {
    EXPECT_NE(std::find(granted.begin(), granted.end(), command), granted.end()) << command;
    // The message has no args, and the refusal still comes with the window named.
    const auto refused = wait(send(R"({"cmd":")" + std::string(command) + R"("})", "other"));
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "command " + std::string(command) + " not allowed for window \"other\"");
  }
  // No request reached the release server, so refused commands did no work.
  EXPECT_TRUE(fixture_.requested_paths().empty());
}

TEST_F(UpdaterCommandsTest, CheckAnswersFromAWorker) {
  fixture_.publish(PublishedRelease{.version = "0.130.0"});
  const auto answer = send(R"({"cmd":"updater:check"})");
  const auto result = wait(answer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(),
            R"({"available":true,"version":"0.130.0","notes":"Release 0.130.0","date":"2025-01-31T12:00:00Z"})");
  // The answer came from a thread other than the test's, so the check ran on a worker.
  EXPECT_NE(answer->thread, std::this_thread::get_id());

  fixture_.server.route(testing::kDocumentPath, {.status = 503});
  const auto failed = wait(send(R"({"cmd":"updater:check"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot fetch the release document: HTTP 503 Service Unavailable");
}

// A quit ends a check that waits on a silent release server: the page gets its answer, and
// the workers stop within their limit instead of leaving the check running behind the quit.
TEST_F(UpdaterCommandsTest, AQuitEndsACheckWaitingOnTheServer) {
  // The server holds back its response head for 10 seconds, far longer than the test waits.
  fixture_.server.route(testing::kDocumentPath, {.body = "{}", .stall_before_head = std::chrono::seconds(10)});
  const auto answer = send(R"({"cmd":"updater:check"})");
  // Long enough for the check to be inside its wait for the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_->workers().shutdown(std::chrono::seconds(2), std::chrono::seconds(2)));
  const auto result = wait(answer);
  // The answer must arrive within 500 ms of the shutdown, well under the 10-second stall. So the
  // pending request was cancelled rather than left to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(500));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot fetch the release document: cancelled");
}

TEST_F(UpdaterCommandsTest, InstallReportsProgressAndAnswersTheVersion) {
  PublishedRelease release;
  fixture_.publish(release);
  const auto result = wait(send(R"({"cmd":"updater:download_and_install"})"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"installed":"0.127.0"})");
  EXPECT_EQ(fixture_.installed(), release.package);

  const auto events = app_->emitted();
  ASSERT_GE(events.size(), 2u);
  // The total in every event is the published package's byte count, so the last event shows the
  // whole package downloaded.
  const std::string size = std::to_string(release.package.size());
  EXPECT_EQ(events.front().event, "updater-progress");
  EXPECT_EQ(events.front().payload.dump(), R"({"downloaded":0,"total":)" + size + "}");
  EXPECT_EQ(events.back().payload.dump(), R"({"downloaded":)" + size + R"(,"total":)" + size + "}");
  for (const auto& e : events) EXPECT_EQ(e.event, "updater-progress");
}

TEST_F(UpdaterCommandsTest, ASecondInstallWhileOneRunsIsRefusedAndTheNextOneRuns) {
  PublishedRelease release;
  fixture_.publish(release);
  // Hold the first install at its first request, so that it is surely still running.
  fixture_.server.route(testing::kDocumentPath, {.body = "{\"version\":\"0.126.4\",\"platforms\":{}}",
                                                 .stall_before_head = std::chrono::milliseconds(1000)});
  const auto first = send(R"({"cmd":"updater:download_and_install"})");
  const auto second = wait(send(R"({"cmd":"updater:download_and_install"})"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "an update is already being installed");
  const auto first_result = wait(first);
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error(), "no newer version to install: the newest release is 0.126.4 and this is 0.126.5");

  // Publishing again restores the newer document. The third install succeeding shows that the
  // running mark is cleared even after a failed install.
  fixture_.publish(release);
  const auto third = wait(send(R"({"cmd":"updater:download_and_install"})"));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(fixture_.installed(), release.package);
}

// Bounded polling for what another thread does; the bound is only a guard against a hang.
bool eventually(const std::function<bool()>& condition) {
  // Polls every 10 ms and gives up after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A Cancel reaches the install wherever it waits on the server; it is answered on the calling
// thread before the bridge returns (never queued behind the install), the install answers
// "cancelled", and the installed file and its folder are as they were.
TEST_F(UpdaterCommandsTest, CancelEndsARunningInstallAndLeavesTheInstalledFile) {
  const std::string before = fixture_.installed();
  const auto before_folder = fixture_.folder();
  // True once any request under "/packages/" was made, meaning the install got past the document.
  const auto package_requested = [this] {
    const auto paths = fixture_.requested_paths();
    return std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/packages/"); });
  };
  // The first progress event is taken as the sign that the package's response head has come.
  const auto head_arrived = [this] { return !app_->emitted().empty(); };
  const auto document_requested = [this] { return !fixture_.requested_paths().empty(); };
  const struct {
    const char* name;
    bool stall_document;
    tessaline::testing::Route package;
    std::function<bool()> cancel_when;
  } cases[] = {
      {"a silent release server", true, {}, document_requested},
      {"a package server that never answers",
       false,
       {.body = "x", .stall_before_head = std::chrono::seconds(25)},
       package_requested},
      {"a package whose body does not come",
       false,
       {.body = PublishedRelease{}.package, .stall_before_body = std::chrono::seconds(25)},
       head_arrived},
      {"a slow package",
       false,
       {.body = PublishedRelease{}.package, .piece_size = 1024, .piece_pause = std::chrono::milliseconds(200)},
       head_arrived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app per case keeps earlier cases' events from satisfying head_arrived at once.
    app_ = std::make_shared<MockApp>();
    PublishedRelease release;
    release.package_route = c.package;
    fixture_.publish(release);
    if (c.stall_document) {
      fixture_.server.route(testing::kDocumentPath, {.body = "{}", .stall_before_head = std::chrono::seconds(25)});
    }
    const auto install = send(R"({"cmd":"updater:download_and_install"})");
    ASSERT_TRUE(eventually(c.cancel_when));

    // The result is read without waiting, so a missing result means the cancel was not answered
    // before handle() returned.
    const auto cancel = send(R"({"cmd":"updater:cancel"})");
    {
      std::lock_guard lock(cancel->mutex);
      ASSERT_TRUE(cancel->result.has_value()) << "the cancel waited";
      ASSERT_TRUE(*cancel->result) << cancel->result->error();
      EXPECT_EQ((*cancel->result)->dump(), "null");
    }
    const auto result = wait(install);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // Both the installed content and the folder's listing match the snapshot from before the loop.
    EXPECT_EQ(fixture_.installed(), before);
    EXPECT_EQ(fixture_.folder(), before_folder);
  }
}

// A Cancel with nothing running answers null and does not reach the next install.
TEST_F(UpdaterCommandsTest, ACancelBeforeAnInstallDoesNotStopIt) {
  // A cancel with nothing to stop leaves nothing behind, so the install that follows runs to the
  // end.
  const auto cancel = wait(send(R"({"cmd":"updater:cancel"})"));
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_EQ(cancel->dump(), "null");

  PublishedRelease release;
  fixture_.publish(release);
  const auto result = wait(send(R"({"cmd":"updater:download_and_install"})"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fixture_.installed(), release.package);
}

}  // namespace
}  // namespace tessaline::updater
