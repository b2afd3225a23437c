// What reaches the desktop's notifications, recorded by the mock application: once per event,
// nothing with the preference off, the right id and page, the hidden-window rule, the
// background check's schedule on the fake clock, and the answers to a check the user asked for.
#include "shell/notifications.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "frontend_cache/update.h"
#include "platform/mock/mock_app.h"
#include "shell/update_checks.h"
#include "support/json.h"
#include "test_support.h"
#include "tls_server.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::mock::MockApp;
using platform::mock::MockWindow;

// "<id> -> <page>" for each notification, the form the expectations are written in.
std::vector<std::string> shown(const MockApp& app) {
  std::vector<std::string> out;
  for (const auto& n : app.notifications()) out.push_back(n.id + " -> " + n.page);
  return out;
}

// Wraps the items in brackets with ", " between them, so {"a", "b"} prints as [a, b] and no items
// print as []; used only in failure messages.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return "[" + out + "]";
}

// A daemon status with a state; the crash-loop cases use Json::object() for a status without one.
Json status(const char* state) { return Json{{"installed", true}, {"state", state}}; }

class NotifierTest : public ::testing::Test {
 protected:
  // The fixture's app has a visible main window and a data folder under the temporary directory,
  // where the preference file also lives.
  NotifierTest() {
    app_->add_window(window_);
    app_->set_data_dir(dir_.path() / "data");
  }
  // Waits for the workers before the members are destroyed, so work that a test started cannot
  // outlive the temporary directory or the stores.
  ~NotifierTest() override { app_->workers().wait_idle(); }

  // An ASSERT in a helper returns only from the helper, so a failed update is recorded and the
  // test still runs on.
  void turn_notifications(bool on) { ASSERT_TRUE(preferences_->update({.notifications = on})); }

  testing::TempDir dir_;
  // Declared after dir_ and before notifier_ because members are built in declaration order: the
  // lambda reads dir_ only when the path is asked for, and the Notifier takes preferences_ when it
  // is built.
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(
      [this]() -> Result<fs::path> { return dir_.path() / "data" / kPreferencesFile; });
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(preferences_);
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
  std::shared_ptr<MockWindow> window_ = std::make_shared<MockWindow>("main");
};

// The live status reports every change, and the same state many times over: only a move into
// "crash-looping" notifies, and a move out of it takes the notice back.
TEST_F(NotifierTest, ACrashLoopNotifiesOnceUntilItHasEndedAndComeBack) {
  // Each case counts notifications and withdrawals; for "stopped in between", crash-looping
  // notifies (1), not loaded withdraws (1), stopped changes nothing, crash-looping notifies again
  // (2) and its repeat is ignored, giving 2 and 1.
  const struct {
    const char* name;
    std::vector<const char*> states;
    std::size_t notified;
    std::size_t withdrawn;
  } cases[] = {
      {"a loop reported again and again", {"running", "crash-looping", "crash-looping", "crash-looping"}, 1, 0},
      {"a loop from the first report", {"crash-looping"}, 1, 0},
      {"a loop that ends and comes back", {"crash-looping", "running", "crash-looping"}, 2, 1},
      {"stopped in between", {"crash-looping", "not loaded", "stopped", "crash-looping", "crash-looping"}, 2, 1},
      {"never looping", {"not loaded", "running", "stopped", "running"}, 0, 0},
      {"a status without a state", {"crash-looping", nullptr}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and notifier for each case, so what an earlier case saw can neither hide nor
    // cause a notice.
    const auto app = std::make_shared<MockApp>();
    Notifier notifier(preferences_);
    // A null state sends a status without a state, which counts as leaving the loop: that case
    // withdraws the notice it showed.
    for (const char* state : c.states) notifier.daemon_status_changed(*app, state ? status(state) : Json::object());
    ASSERT_EQ(app->notifications().size(), c.notified) << joined(shown(*app));
    for (const auto& n : app->notifications()) {
      EXPECT_EQ(n.id, kCrashLoopingNotification);
      EXPECT_EQ(n.page, "agent");
      EXPECT_NE(n.title.find("Tessaline agent"), std::string::npos) << n.title;
    }
    EXPECT_EQ(app->withdrawn_notifications(), std::vector<std::string>(c.withdrawn, "agent-crash-looping"));
  }
}

TEST_F(NotifierTest, WithNotificationsOffNothingIsShownButTheLoopIsStillFollowed) {
  turn_notifications(false);
  notifier_->daemon_status_changed(*app_, status("crash-looping"));
  // Hidden so that the install and the staged bundle would be told if the preference were on; the
  // empty list then comes from the preference alone.
  ASSERT_TRUE(window_->hide());
  notifier_->daemon_install_finished(*app_, false, std::string("2.0.0"));
  notifier_->dashboard_staged(*app_, "0.126.5-web.1");
  notifier_->app_update_found(*app_, "0.127.0");
  EXPECT_EQ(shown(*app_), std::vector<std::string>{});

  // Turned on while the same loop goes on: that loop was the one already seen.
  turn_notifications(true);
  // The notifier kept following the loop while notifications were off, so this report is no move
  // into the loop; only leaving to running and coming back notifies.
  notifier_->daemon_status_changed(*app_, status("crash-looping"));
  EXPECT_EQ(shown(*app_), std::vector<std::string>{});
  notifier_->daemon_status_changed(*app_, status("running"));
  notifier_->daemon_status_changed(*app_, status("crash-looping"));
  EXPECT_EQ(shown(*app_), std::vector<std::string>{"agent-crash-looping -> agent"});
}

// A shown window's page tells of an ended install and of a staged bundle itself; only out of
// sight does the user need a notification.
TEST_F(NotifierTest, InstallsAndStagedBundlesAreToldOnlyWhileTheWindowIsHidden) {
  // In the absent case no window is added to the app, and the expected list treats that the same
  // as hidden.
  enum class Window { shown, hidden, absent };
  const struct {
    const char* name;
    Window window;
    bool told;
  } cases[] = {
      {"shown", Window::shown, false},
      {"hidden", Window::hidden, true},
      {"no main window", Window::absent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto app = std::make_shared<MockApp>();
    const auto window = std::make_shared<MockWindow>("main");
    // notifier_ is shared across cases, and both the hidden and the absent case expect the same
    // two notices, so these events are told again each time they occur.
    if (c.window != Window::absent) app->add_window(window);
    if (c.window == Window::hidden) {
      ASSERT_TRUE(window->hide());
    }
    notifier_->daemon_install_finished(*app, false, std::string("2.0.0"));
    notifier_->dashboard_staged(*app, "0.126.5-web.1");
    const std::vector<std::string> expected =
        c.told ? std::vector<std::string>{"agent-installed -> agent", "dashboard-update -> updates"}
               : std::vector<std::string>{};
    EXPECT_EQ(shown(*app), expected) << joined(shown(*app));
  }
}

TEST_F(NotifierTest, AnEndedInstallSaysWhatEndedAndHow) {
  const struct {
    const char* name;
    bool upgrade;
    // A version string on success or an Err with a message; an empty version gives a pointer to
    // the Agent page as the body, and a failure's message becomes the body unchanged.
    Result<std::string> outcome;
    const char* title;
    const char* body;
  } cases[] = {
      {"first install", false, std::string("2.0.0"), "The Tessaline agent is installed",
       "The agent 2.0.0 is installed."},
      {"upgrade", true, std::string("2.1.0"), "The Tessaline agent is updated",
       "Version 2.1.0 of the agent is installed."},
      {"an install whose version says nothing", false, std::string(""), "The Tessaline agent is installed",
       "Its status is on the Agent page."},
      {"an upgrade whose version says nothing", true, std::string(""), "The Tessaline agent is updated",
       "Its status is on the Agent page."},
      {"failed install", false, Err("download failed: HTTP 404 Not Found"),
       "The Tessaline agent could not be installed", "download failed: HTTP 404 Not Found"},
      {"failed upgrade", true, Err("checksum mismatch"), "The Tessaline agent could not be updated",
       "checksum mismatch"},
  };
  // Hidden once for all cases, since installs are told only out of sight.
  ASSERT_TRUE(window_->hide());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = app_->notifications().size();
    notifier_->daemon_install_finished(*app_, c.upgrade, c.outcome);
    // Every case uses kAgentInstalledNotification, yet the count grows by one each time: a later
    // install adds a notification rather than being dropped as a repeat.
    ASSERT_EQ(app_->notifications().size(), before + 1) << "each install is its own event";
    const auto n = app_->notifications().back();
    EXPECT_EQ(n.id, kAgentInstalledNotification);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
}

TEST_F(NotifierTest, ANewerApplicationIsToldOncePerVersion) {
  // 0.127.0 is told, its repeat dropped, 0.128.0 told, and the later 0.127.0 and 0.128.0 dropped,
  // so every version once told stays remembered, not just the latest.
  for (const char* version : {"0.127.0", "0.127.0", "0.128.0", "0.127.0", "0.128.0"}) {
    notifier_->app_update_found(*app_, version);
  }
  const auto notifications = app_->notifications();
  ASSERT_EQ(notifications.size(), 2u) << joined(shown(*app_));
  EXPECT_EQ(notifications[0].id, kAppUpdateNotification);
  EXPECT_EQ(notifications[0].page, "updates");
  EXPECT_EQ(notifications[0].title, "Tessaline 0.127.0 is available");
  EXPECT_NE(notifications[0].body.find("0.126.5"), std::string::npos) << "the version the user has";
  EXPECT_EQ(notifications[1].title, "Tessaline 0.128.0 is available");
}

// The user asked: the answer comes whatever the preferences say, one notification for each
// thing found, and an error in words for each check that failed.
TEST_F(NotifierTest, TheAnswerToACheckTheUserAskedFor) {
  using Found = Result<std::optional<std::string>>;
  // A check that succeeded and found nothing newer; an Err stands for a check that failed.
  const Found nothing = std::optional<std::string>();
  const struct {
    const char* name;
    Found dashboard;
    Found application;
    std::vector<std::string> expected;  // id -> page: body
  } cases[] = {
      {"nothing newer", nothing, nothing,
       {"up-to-date -> updates: Tessaline 0.126.5 and its dashboard are the newest versions."}},
      {"a newer dashboard", std::optional<std::string>("0.126.5-web.2"), nothing,
       {"dashboard-update -> updates: Dashboard 0.126.5-web.2 is downloaded. It is used from the next start, or "
        "now from the Updates page."}},
      {"a newer application", nothing, std::optional<std::string>("0.127.0"),
       {"app-update -> updates: You have 0.126.5. Install the new version from the Updates page."}},
      {"both newer", std::optional<std::string>("0.126.5-web.2"), std::optional<std::string>("0.127.0"),
       {"dashboard-update -> updates: Dashboard 0.126.5-web.2 is downloaded. It is used from the next start, or "
        "now from the Updates page.",
        "app-update -> updates: You have 0.126.5. Install the new version from the Updates page."}},
      {"the dashboard check failed", Err("frontend manifest request failed: timed out"), nothing,
       {"dashboard-update -> updates: frontend manifest request failed: timed out"}},
      {"both failed", Err("frontend manifest request failed: refused"),
       Err("cannot fetch the release document: refused"),
       {"dashboard-update -> updates: frontend manifest request failed: refused",
        "app-update -> updates: cannot fetch the release document: refused"}},
  };
  // Off for the whole test, so every answer below shows that the asked check ignores the
  // preference.
  turn_notifications(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // notifier_ is shared, yet "a newer application" and "both newer" each tell 0.127.0: an answer
    // to the user is told even for a version told before.
    const auto app = std::make_shared<MockApp>();
    notifier_->tell_check_outcome(*app, UpdateCheckOutcome{c.dashboard, c.application});
    std::vector<std::string> told;
    for (const auto& n : app->notifications()) told.push_back(n.id + " -> " + n.page + ": " + n.body);
    EXPECT_EQ(told, c.expected) << joined(told);
    // Anything but "up to date" takes an earlier "up to date" back.
    const bool up_to_date = c.expected.size() == 1 && c.expected[0].rfind("up-to-date", 0) == 0;
    EXPECT_EQ(app->withdrawn_notifications(),
              up_to_date ? std::vector<std::string>{} : std::vector<std::string>{"up-to-date"});
  }
}

TEST_F(NotifierTest, AVersionToldAsTheAnswerToTheUserIsNotToldAgainByTheBackgroundCheck) {
  // The order matters: the asked answer tells 0.127.0 first, and the background find of the same
  // version then adds nothing.
  notifier_->tell_check_outcome(*app_, UpdateCheckOutcome{std::optional<std::string>(),
                                                          std::optional<std::string>("0.127.0")});
  notifier_->app_update_found(*app_, "0.127.0");
  EXPECT_EQ(shown(*app_), std::vector<std::string>{"app-update -> updates"});
}

// ---- The background check for a newer application --------------------------------------------

class AppUpdateScheduleTest : public NotifierTest {
 protected:
  // The check the schedule runs: counts its calls and answers what `answer` holds.
  AppUpdateCheck counting_check() {
    // Runs on a worker thread while the test reads the count, hence the lock; the stop token is
    // ignored.
    return [this](std::stop_token) -> Result<std::optional<std::string>> {
      const std::lock_guard lock(mutex_);
      ++checks_;
      return answer_;
    };
  }
  int checks() {
    const std::lock_guard lock(mutex_);
    return checks_;
  }
  void answer(Result<std::optional<std::string>> found) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(found);
  }
  // Moves the UI loop's clock and lets the checks it started finish.
  void advance(std::chrono::milliseconds step) {
    // Timers fire when the clock moves, but their checks run on workers, so the wait keeps the
    // counts read next from lagging behind.
    app_->advance(step);
    app_->workers().wait_idle();
  }

  std::mutex mutex_;
  int checks_ = 0;
  // Until a test says otherwise, each check succeeds and finds nothing newer.
  Result<std::optional<std::string>> answer_ = std::optional<std::string>();
};

TEST_F(AppUpdateScheduleTest, TheFirstCheckComesAMinuteAfterStartThenOneADay) {
  start_app_update_checks(app_, counting_check(), preferences_, notifier_);
  const struct {
    std::chrono::milliseconds step;
    int checks;  // after the step
  } steps[] = {
      {kAppUpdateFirstCheck - 1ms, 0}, {1ms, 1}, {kAppUpdateInterval - 1ms, 1}, {1ms, 2},
      {kAppUpdateInterval, 3},         {kAppUpdateInterval * 2, 5},
  };
  // Traced: 0 checks 1 ms before the first check, 1 at it, still 1 just before a day later, 2 at
  // it, 3 a day on, then 5 after one two-day step, which fires both checks it spans.
  std::chrono::milliseconds at{0};
  for (const auto& step : steps) {
    advance(step.step);
    at += step.step;
    EXPECT_EQ(checks(), step.checks) << "at " << at.count() << " ms";
  }
  EXPECT_EQ(app_->pending_timers(), 1u) << "always exactly the next one";
}

TEST_F(AppUpdateScheduleTest, EachNewVersionFoundIsToldOnceAndFailuresAreNotTold) {
  start_app_update_checks(app_, counting_check(), preferences_, notifier_);
  const struct {
    Result<std::optional<std::string>> found;
    std::vector<std::string> titles;  // every notification so far
  } days[] = {
      {std::optional<std::string>(), {}},
      {std::optional<std::string>("0.127.0"), {"Tessaline 0.127.0 is available"}},
      {std::optional<std::string>("0.127.0"), {"Tessaline 0.127.0 is available"}},
      {Err("cannot fetch the release document: timed out"), {"Tessaline 0.127.0 is available"}},
      {std::optional<std::string>("0.128.0"), {"Tessaline 0.127.0 is available", "Tessaline 0.128.0 is available"}},
  };
  advance(kAppUpdateFirstCheck - kAppUpdateInterval);
  // Each day's answer is set before the clock moves, so the check in that step returns it; the
  // repeated 0.127.0 and the failure add no title.
  for (std::size_t day = 0; day < std::size(days); ++day) {
    answer(days[day].found);
    advance(kAppUpdateInterval);
    std::vector<std::string> titles;
    for (const auto& n : app_->notifications()) titles.push_back(n.title);
    EXPECT_EQ(titles, days[day].titles) << "day " << day;
  }
  // One check for each of the five days.
  EXPECT_EQ(checks(), static_cast<int>(std::size(days)));
}

// The preference is read each time the check falls due: off, the release server is not asked,
// and turned on again, the next day's check runs.
TEST_F(AppUpdateScheduleTest, TheUpdateCheckPreferenceTurnsTheBackgroundCheckOff) {
  // A newer version is ready to be found, so any check that ran would leave a notification.
  answer(std::optional<std::string>("0.127.0"));
  ASSERT_TRUE(preferences_->update({.update_check = false}));
  start_app_update_checks(app_, counting_check(), preferences_, notifier_);
  advance(kAppUpdateFirstCheck);
  advance(kAppUpdateInterval);
  // A minute and a day have passed with the preference off, and no check ran, so the release
  // server was not asked.
  EXPECT_EQ(checks(), 0);
  EXPECT_TRUE(app_->notifications().empty());

  ASSERT_TRUE(preferences_->update({.update_check = true}));
  // The schedule kept its timers while off: the next check that falls due runs and tells the
  // version.
  advance(kAppUpdateInterval);
  EXPECT_EQ(checks(), 1);
  EXPECT_EQ(shown(*app_), std::vector<std::string>{"app-update -> updates"});
}

// ---- The check the user asks for ---------------------------------------------------------------

constexpr std::string_view kManifestPath = "/tessaline-releases/frontend-latest.json";

class AskedCheckTest : public NotifierTest {
 protected:
  // Each test gets a TLS server answering the manifest path, and the dashboard settings point at
  // it.
  AskedCheckTest() {
    // Older than what the application brings along.
    server_.route(std::string(kManifestPath), {.body = manifest("0.126.4-web.1")});
    turn_notifications(false);  // the user asked: told anyway
  }
  // UPDATE_IN_FLIGHT is a global flag; it is cleared here so that a test which sets it cannot hold
  // back the checks of later tests.
  ~AskedCheckTest() override { frontend_cache::UPDATE_IN_FLIGHT.store(false); }

  // Only the version varies between tests; the rest is a fixed manifest body.
  static std::string manifest(const std::string& version) {
    return R"({"schema_version":1,"version":")" + version +
           R"(","download_url":"https://127.0.0.1:1/bundle.tar.gz","sha256":")" + std::string(64, 'a') + R"("})";
  }
  frontend_cache::UpdateSettings dashboard() {
    // The hook runs on a worker thread, hence the atomic counter; the middle field is left null.
    return {server_.url(kManifestPath), nullptr,
            [this](const platform::App&, const std::string&) { ++staged_hook_calls_; }};
  }
  static AppUpdateCheck answers(Result<std::optional<std::string>> found) {
    // The application check returns found every time, whatever the stop token says.
    return [found](std::stop_token) { return found; };
  }
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    for (const auto& n : app_->notifications()) out.push_back(n.id + ": " + n.title);
    return out;
  }

  testing::TlsServer server_;
  std::atomic<int> staged_hook_calls_{0};
};

TEST_F(AskedCheckTest, NothingNewerAnywhereIsToldAsUpToDate) {
  // The check runs on workers; the wait lets its notification arrive before told() reads the
  // notifications.
  check_for_updates_now(app_, dashboard(), answers(std::optional<std::string>()), notifier_);
  app_->workers().wait_idle();
  EXPECT_EQ(told(), std::vector<std::string>{"up-to-date: Tessaline is up to date"});
  EXPECT_EQ(server_.requests().size(), 2u) << "the release server was asked (the manifest and its signature)";
}

// A bundle staged earlier (by the background check, say) still waits for the next start: the
// user has that update to get, so it is the dashboard's answer.
TEST_F(AskedCheckTest, ABundleStagedEarlierIsTheDashboardsAnswer) {
  // The pending bundle's version equals the manifest's, so nothing new is staged: the answer is
  // the ready update, and the staged hook never runs.
  dir_.write("data/frontend-cache/PENDING.json", R"({"version":"0.126.5-web.2"})");
  server_.route(std::string(kManifestPath), {.body = manifest("0.126.5-web.2")});
  check_for_updates_now(app_, dashboard(), answers(std::optional<std::string>()), notifier_);
  app_->workers().wait_idle();
  ASSERT_EQ(told(), std::vector<std::string>{"dashboard-update: A dashboard update is ready"});
  EXPECT_NE(app_->notifications()[0].body.find("0.126.5-web.2"), std::string::npos);
  EXPECT_EQ(staged_hook_calls_.load(), 0);
}

TEST_F(AskedCheckTest, FailedChecksAreToldInWords) {
  // The manifest answers 503; the dashboard's message starts with the request failure and carries
  // the status, while the application's error is told word for word.
  server_.route(std::string(kManifestPath), {.status = 503});
  check_for_updates_now(app_, dashboard(), answers(Err("cannot fetch the release document: HTTP 502 Bad Gateway")),
                        notifier_);
  app_->workers().wait_idle();
  const auto notifications = app_->notifications();
  ASSERT_EQ(notifications.size(), 2u) << joined(told());
  EXPECT_EQ(notifications[0].id, kDashboardUpdateNotification);
  EXPECT_EQ(notifications[0].body.rfind("frontend manifest request failed: ", 0), 0u) << notifications[0].body;
  EXPECT_NE(notifications[0].body.find("503"), std::string::npos) << notifications[0].body;
  EXPECT_EQ(notifications[1].id, kAppUpdateNotification);
  EXPECT_EQ(notifications[1].body, "cannot fetch the release document: HTTP 502 Bad Gateway");
}

// Another check holds the cache: saying "nothing newer" now could be wrong (it may be staging
// a bundle), so the asked check waits for it to end, then runs and answers.
TEST_F(AskedCheckTest, WhileAnotherDashboardCheckRunsTheAnswerWaitsForIt) {
  // With the flag set, three retry periods pass with no notification and no request to the server:
  // the asked check keeps waiting rather than answering.
  frontend_cache::UPDATE_IN_FLIGHT.store(true);
  check_for_updates_now(app_, dashboard(), answers(std::optional<std::string>()), notifier_);
  app_->workers().wait_idle();
  app_->advance(kBusyCheckRetry * 3);
  app_->workers().wait_idle();
  EXPECT_TRUE(app_->notifications().empty()) << joined(told());
  EXPECT_TRUE(server_.requests().empty());

  // The other check staged a bundle and ended.
  dir_.write("data/frontend-cache/PENDING.json", R"({"version":"0.126.5-web.3"})");
  server_.route(std::string(kManifestPath), {.body = manifest("0.126.5-web.3")});
  // Cleared only after the new pending bundle and manifest are in place, so the retry that follows
  // sees the finished state.
  frontend_cache::UPDATE_IN_FLIGHT.store(false);
  app_->advance(kBusyCheckRetry);
  app_->workers().wait_idle();
  EXPECT_EQ(told(), std::vector<std::string>{"dashboard-update: A dashboard update is ready"});
  // Once the check has answered, no retry timer is left.
  EXPECT_EQ(app_->pending_timers(), 0u);
}

}  // namespace
}  // namespace tessaline
