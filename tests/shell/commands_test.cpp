// The shell's settings and window commands through the real bridge and permission tables.
#include "shell/commands.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/gate.h"
#include "command_answer.h"
#include "test_support.h"
#include "tls_server.h"

namespace tessaline {
namespace {

using platform::mock::MockApp;
using platform::mock::MockWindow;

using testing::Answer;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    home_.write(".tessaline/desktop.yaml",
                "dashboard_origin: https://old.test\napi_origin: '  '\nagentd_ws: null\nwindow:\n  x: 10\n  y: 35\n"
                "  width: 1000\n  height: 700\n");
    auto permissions = load_permissions();
    EXPECT_TRUE(permissions) << permissions.error();
    bridge_ = std::make_unique<bridge::Bridge>(std::move(*permissions), platform::TrustedOrigins(trusted_origins()));
    install_commands(*bridge_, services_);
    platform::Monitor m;
    m.work_area_position = {0, 25};
    m.work_area_size = {1920, 1055};
    window_->set_monitors({m}, 0);
    app_->add_window(window_);
    app_->set_data_dir(home_.path() / "data");
  }

  ~CommandsTest() override { app_->workers().wait_idle(); }

  std::shared_ptr<Answer> call(const std::string& message) { return testing::send_command(*bridge_, app_, message); }

  // The answer of a command that answers from a worker.
  static Result<Json> wait(const std::shared_ptr<Answer>& answer) { return testing::wait_for_answer(answer); }

  std::string file_text() const {
    auto t = read_file_text(home_.path() / ".tessaline" / "desktop.yaml");
    return t ? *t : "<missing>";
  }

  testing::TempDir home_;
  config::ConfigStore store_{[this]() -> Result<std::filesystem::path> {
                               return home_.path() / ".tessaline" / "desktop.yaml";
                             },
                             "https://primary.test",
                             [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};
  std::atomic<bool> compact_{false};
  ShellServices services_{store_, std::make_shared<WindowGeometryKeeper>(store_, compact_), compact_};
  std::unique_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
  std::shared_ptr<MockWindow> window_ = std::make_shared<MockWindow>("main");
};

TEST_F(CommandsTest, AChangedOriginIsStoredAsGivenAndAppliesOnlyAfterARestart) {
  // A blank api_origin falls back to the dashboard origin.
  const auto before = wait(call(R"({"cmd":"get_dashboard_origin"})"));
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, "https://old.test");

  const auto set = wait(call(R"({"cmd":"set_dashboard_origin","args":{"origin":" https://new.test "}})"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, nullptr);
  const auto saved = config::parse_desktop_yaml(file_text(), "https://default.test");
  ASSERT_TRUE(saved) << file_text();
  EXPECT_EQ(saved->dashboard_origin, " https://new.test ");
  EXPECT_EQ(saved->window, (config::WindowGeometry{10, 35, 1000, 700})) << "the other entries are kept";

  auto after = call(R"({"cmd":"get_dashboard_origin"})");
  ASSERT_TRUE(after->answered) << "known by now: answered on the spot";
  EXPECT_EQ(*after->result, "https://old.test") << "the running process keeps the origin it started with";
}

// A first start: no settings file, so the origin is known only once the probing is over. The
// command must not wait for it where it is called (the UI thread), and answers once it is.
TEST_F(CommandsTest, ThePageAsksForTheOriginWhileItIsStillBeingProbed) {
  std::filesystem::remove(home_.path() / ".tessaline" / "desktop.yaml");
  Gate probed;
  std::atomic<int> probes{0};
  config::ConfigStore first_start([this]() -> Result<std::filesystem::path> {
    return home_.path() / ".tessaline" / "desktop.yaml";
  }, "https://primary.test", [&] {
    ++probes;
    // Bounded, so that a command that waits for it where it is called fails instead of hanging.
    probed.wait_for(std::chrono::seconds(10));
    return config::DesktopConfig{"https://probed.test", {}, {}, {}};
  });
  std::atomic<bool> compact{false};
  const ShellServices services{first_start, std::make_shared<WindowGeometryKeeper>(first_start, compact), compact};
  bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
  install_commands(*bridge_, services);
  first_start.load();  // the file's read at start: it gives nothing
  ASSERT_FALSE(first_start.ready());

  const auto pending = call(R"({"cmd":"get_dashboard_origin"})");
  {
    std::lock_guard lock(pending->mutex);
    EXPECT_FALSE(pending->answered) << "answered before the probing could end";
  }
  probed.open();
  const auto origin = wait(pending);
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(*origin, "https://probed.test");
  EXPECT_EQ(probes.load(), 1);
  EXPECT_TRUE(first_start.ready());

  const auto later = call(R"({"cmd":"get_dashboard_origin"})");
  ASSERT_TRUE(later->answered) << "known by now: answered on the spot";
  EXPECT_EQ(*later->result, "https://probed.test");
  EXPECT_EQ(probes.load(), 1);
  app_->workers().wait_idle();
}

// The Settings page's origin field: what the file holds, what this run uses, and the default,
// never the API origin that get_dashboard_origin answers.
TEST_F(CommandsTest, TheStoredOriginIsTheFilesAndNotTheApiOrigin) {
  home_.write(".tessaline/desktop.yaml", "dashboard_origin: https://old.test\napi_origin: https://api.test\n");
  struct Step {
    const char* name;
    const char* before;  // a command sent first, or null
    const char* answer;
  };
  const Step steps[] = {
      {"at the start", nullptr,
       R"({"stored":"https://old.test","running":"https://old.test","default":"https://primary.test"})"},
      {"a saved origin is read back at once; the run keeps its own",
       R"({"cmd":"set_dashboard_origin","args":{"origin":" https://new.test "}})",
       R"({"stored":" https://new.test ","running":"https://old.test","default":"https://primary.test"})"},
  };
  for (const auto& step : steps) {
    // Not waited for: the read must still come after the save.
    if (step.before) (void)call(step.before);
    const auto answer = wait(call(R"({"cmd":"get_stored_dashboard_origin"})"));
    ASSERT_TRUE(answer) << step.name << ": " << answer.error();
    EXPECT_EQ(answer->dump(), step.answer) << step.name;
  }
  const auto api = wait(call(R"({"cmd":"get_dashboard_origin"})"));
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(*api, "https://api.test");

  std::filesystem::remove(home_.path() / ".tessaline" / "desktop.yaml");
  const auto none = wait(call(R"({"cmd":"get_stored_dashboard_origin"})"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"stored":null,"running":"https://old.test","default":"https://primary.test"})");
}

TEST_F(CommandsTest, AWindowSaveAfterAnOriginChangeKeepsTheNewOrigin) {
  ASSERT_TRUE(wait(call(R"({"cmd":"set_dashboard_origin","args":{"origin":"https://new.test"}})")));
  services_.geometry->persist(*app_, *window_);
  app_->workers().wait_idle();
  const auto saved = config::parse_desktop_yaml(file_text(), "https://default.test");
  ASSERT_TRUE(saved) << file_text();
  EXPECT_EQ(saved->dashboard_origin, "https://new.test");
  EXPECT_EQ(saved->api_origin, "  ") << "the blank override is kept";
  EXPECT_EQ(saved->window, (config::WindowGeometry{0, 0, 800, 600})) << "the mock window's geometry";
}

TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeAnythingChanges) {
  const std::string before = file_text();
  struct Case {
    const char* message;
    const char* key;
  };
  const Case cases[] = {
      {R"({"cmd":"set_auth_window_mode","args":{"compact":"true"}})", "compact"},
      {R"({"cmd":"set_auth_window_mode"})", "compact"},
      {R"({"cmd":"set_dashboard_origin","args":{"origin":7}})", "origin"},
      {R"({"cmd":"set_dashboard_origin","args":{}})", "origin"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.message);
    ASSERT_TRUE(answer->answered) << c.message;
    ASSERT_FALSE(answer->result) << c.message;
    EXPECT_NE(answer->result.error().find(c.key), std::string::npos) << c.message << ": " << answer->result.error();
  }
  EXPECT_TRUE(window_->calls().empty());
  EXPECT_FALSE(compact_.load());
  EXPECT_EQ(file_text(), before);
}

TEST_F(CommandsTest, TheWindowModeCommandAnswersNullOrTheFailureText) {
  auto entered = call(R"({"cmd":"set_auth_window_mode","args":{"compact":true}})");
  ASSERT_TRUE(entered->result);
  EXPECT_EQ(*entered->result, nullptr);
  EXPECT_TRUE(compact_.load());

  window_->fail("show", "cannot show");
  auto left = call(R"({"cmd":"set_auth_window_mode","args":{"compact":false}})");
  ASSERT_FALSE(left->result);
  EXPECT_EQ(left->result.error(), "cannot show");
  EXPECT_FALSE(compact_.load());
}

TEST_F(CommandsTest, TheFrontendCommandsAnswerTheirObjects) {
  const auto info = wait(call(R"({"cmd":"get_frontend_info"})"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dump(),
            R"({"active_generated_at":null,"active_version":null,"app_version":"0.126.5",)"
            R"("pending_generated_at":null,"pending_version":null,"source":"bundled"})");

  // Built, but not granted to the dashboard: a pending bundle is activated at the next start.
  const auto activated = wait(call(R"({"cmd":"activate_frontend_update"})"));
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error(), "command activate_frontend_update not allowed for window \"main\"");

  // No release server in this build of the services: the check's own error reaches the page.
  const auto checked = wait(call(R"({"cmd":"check_frontend_update"})"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().rfind("frontend manifest request failed: ", 0), 0u) << checked.error();

  // A check already running: this one answers at once that nothing was staged.
  frontend_cache::UPDATE_IN_FLIGHT = true;
  const auto skipped = wait(call(R"({"cmd":"check_frontend_update"})"));
  frontend_cache::UPDATE_IN_FLIGHT = false;
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->dump(), R"({"updated":false,"version":null})");
}

// A clock whose wall time cannot be read: the update check throws where it forms the manifest's URL.
class BrokenClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { throw std::runtime_error("clock unplugged"); }
  void sleep_for(std::chrono::nanoseconds) override {}
};

TEST_F(CommandsTest, ACheckThatThrowsIsAnsweredAsAFailedTask) {
  BrokenClock broken;
  ShellServices services = services_;
  services.updates = frontend_cache::UpdateSettings{"https://127.0.0.1:1/frontend-latest.json", &broken};
  bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
  install_commands(*bridge_, services);
  const auto checked = wait(call(R"({"cmd":"check_frontend_update"})"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "frontend update task failed: clock unplugged");
  EXPECT_FALSE(frontend_cache::UPDATE_IN_FLIGHT.load()) << "released after the fault";

  // The next check runs, and its own error has no prefix.
  services.updates.clock = nullptr;
  bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
  install_commands(*bridge_, services);
  const auto again = wait(call(R"({"cmd":"check_frontend_update"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("frontend manifest request failed: ", 0), 0u) << again.error();
}

// Bounded polling for what a worker does; the bound only guards against a hang.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

constexpr std::string_view kManifestPath = "/tessaline-releases/frontend-latest.json";

std::string manifest(const std::string& version, const std::string& download_url) {
  return R"({"schema_version":1,"version":")" + version + R"(","download_url":")" + download_url +
         R"(","sha256":")" + std::string(64, 'a') + R"("})";
}

// A Cancel reaches the check wherever it waits on the release server: the cancel is answered
// before the bridge returns (not queued behind the check), the check answers "cancelled", and
// nothing is staged or announced.
TEST_F(CommandsTest, CancelEndsARunningFrontendCheckAndNothingIsStaged) {
  const struct {
    const char* name;
    bool manifest_answers;
    std::size_t requests_before_cancel;
  } cases[] = {
      {"a release server that never answers", false, 1},
      {"an archive whose body does not come", true, 3},  // the manifest, its signature, the archive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsServer server;
    server.route(std::string(kManifestPath),
                 c.manifest_answers ? testing::Route{.body = manifest("0.126.5-web.1", server.url("/bundle.tar.gz"))}
                                    : testing::Route{.body = "{}", .stall_before_head = std::chrono::seconds(25)});
    server.route("/bundle.tar.gz", {.body = "never sent", .stall_before_body = std::chrono::seconds(25)});
    ShellServices services = services_;
    services.updates = frontend_cache::UpdateSettings{server.url(kManifestPath), nullptr};
    bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
    install_commands(*bridge_, services);

    const auto check = call(R"({"cmd":"check_frontend_update"})");
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= c.requests_before_cancel; }));
    const auto cancel = call(R"({"cmd":"cancel_frontend_update_check"})");
    {
      std::lock_guard lock(cancel->mutex);
      ASSERT_TRUE(cancel->answered) << "the cancel waited";
      ASSERT_TRUE(cancel->result) << cancel->result.error();
      EXPECT_EQ(cancel->result->dump(), "null");
    }
    const auto checked = wait(check);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "cancelled");
    EXPECT_FALSE(frontend_cache::UPDATE_IN_FLIGHT.load());
    const auto info = wait(call(R"({"cmd":"get_frontend_info"})"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["pending_version"], nullptr);
    EXPECT_TRUE(app_->emitted().empty());
  }
}

// A Cancel with no check running answers null and does not reach the next check.
TEST_F(CommandsTest, ACancelWithNothingRunningDoesNotStopTheNextCheck) {
  testing::TlsServer server;
  server.route(std::string(kManifestPath), {.body = manifest("0.126.5-web.1", server.url("/bundle.tar.gz"))});
  server.route("/bundle.tar.gz", {.status = 410});
  ShellServices services = services_;
  services.updates = frontend_cache::UpdateSettings{server.url(kManifestPath), nullptr};
  bridge_ = std::make_unique<bridge::Bridge>(*load_permissions(), platform::TrustedOrigins(trusted_origins()));
  install_commands(*bridge_, services);

  const auto cancel = wait(call(R"({"cmd":"cancel_frontend_update_check"})"));
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_EQ(cancel->dump(), "null");
  const auto checked = wait(call(R"({"cmd":"check_frontend_update"})"));
  // It ran to its own end: the archive was asked for and its failure is the answer.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "frontend bundle download failed: HTTP status 410 Gone");
  EXPECT_EQ(server.requests().size(), 3u) << "the manifest, its signature and the archive";
}

TEST_F(CommandsTest, ARestartIsRequestedAndTheCallIsNeverAnswered) {
  auto answer = call(R"({"cmd":"restart_app"})");
  EXPECT_EQ(app_->restarts(), 1);
  EXPECT_FALSE(answer->answered) << "the page must not see an answer before the relaunch";
}

}  // namespace
}  // namespace tessaline
