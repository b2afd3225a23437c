// The status icon as the shell wires it at setup, with the in-memory icon, the real live status
// over scripted launchctl answers, and the daemon commands' own operations behind its menu.
#include "shell/status_icon.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_testing.h"
#include "platform/mock/mock_app.h"
#include "platform/mock/mock_status_icon.h"
#include "shell/startup.h"
#include "support/json.h"

namespace tessaline {
namespace {

using Fake = FakeProcessRunner;
using platform::StatusIconLook;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::mock::MockApp;
using platform::mock::MockStatusIcon;
using platform::mock::MockWindow;

// Builds the text of a scripted `launchctl print` answer for the job in domain gui/501, the same
// uid the rig's `id -u` answers; the body supplies the state, runs and pid or exit-code lines that
// go before the closing brace.
std::string launchd_print(const std::string& body) {
  return "gui/501/com.tessaline.agentd = {\n\tactive count = 1\n\tpath = /home/a/x.plist\n" + body + "}\n";
}
// One run with a live pid; the status reads it as running, and the icon shows "Agent running" with
// the normal look.
const std::string kRunning = launchd_print("\tstate = running\n\truns = 1\n\tpid = 4242\n");
// launchd waits to start it again after a failed run.
const std::string kThrottled = launchd_print("\tstate = spawn scheduled\n\truns = 3\n\tlast exit code = 1\n");

// Each row pairs a status Json with the whole view agent_icon_view must return; the three booleans
// are, in order, offers_start, start_stop_enabled and restart_enabled, as the loop compares them.
TEST(AgentIconView, EachStateHasItsLookItsWordsAndTheActionsThatCanWork) {
  struct Case {
    Json status;
    AgentIconView expected;
  };
  // The status of an installed agent in the given state, which is the shape most rows share.
  const auto installed = [](const char* state) { return Json{{"installed", true}, {"state", state}}; };
  // When "installed" is false or missing, the state is "not installed" even if launchd says
  // running. A bare string or a missing state gives an empty state, and an unknown state keeps its
  // text. Either way the tooltip is "Agent state unknown" and nothing is enabled.
  const Case cases[] = {
      {installed("running"), {"running", {StatusIconLook::normal, "Agent running"}, false, true, true}},
      {installed("crash-looping"),
       {"crash-looping", {StatusIconLook::attention, "Agent crash-looping"}, false, true, true}},
      {installed("waiting"), {"waiting", {StatusIconLook::normal, "Agent waiting to restart"}, false, true, true}},
      {installed("stopped"), {"stopped", {StatusIconLook::inactive, "Agent stopped"}, true, true, false}},
      {installed("not loaded"), {"not loaded", {StatusIconLook::inactive, "Agent stopped"}, true, true, false}},
      // Without the executable nothing can be started, whatever launchd still shows.
      {Json{{"installed", false}, {"state", "running"}},
       {"not installed", {StatusIconLook::inactive, "Agent not installed"}, true, false, false}},
      {Json{{"state", "running"}},
       {"not installed", {StatusIconLook::inactive, "Agent not installed"}, true, false, false}},
      {Json("running"), {"", {StatusIconLook::normal, "Agent state unknown"}, true, false, false}},
      // A state this build does not know offers nothing.
      {installed("paused"), {"paused", {StatusIconLook::normal, "Agent state unknown"}, true, false, false}},
      {Json{{"installed", true}}, {"", {StatusIconLook::normal, "Agent state unknown"}, true, false, false}},
  };
  for (const Case& c : cases) {
    // Prints the input status with any failure, so the failing row can be found among the cases.
    SCOPED_TRACE(c.status.dump());
    // The fields are compared one by one, so a failure names the field that differs.
    const AgentIconView view = agent_icon_view(c.status);
    EXPECT_EQ(view.state, c.expected.state);
    EXPECT_EQ(view.icon.look, c.expected.icon.look);
    EXPECT_EQ(view.icon.tooltip, c.expected.icon.tooltip);
    EXPECT_EQ(view.offers_start, c.expected.offers_start);
    EXPECT_EQ(view.start_stop_enabled, c.expected.start_stop_enabled);
    EXPECT_EQ(view.restart_enabled, c.expected.restart_enabled);
  }
}

// The application at setup, with an in-memory icon, a main window, a session whose launchctl
// answers are scripted, and the real live status over them.
struct IconRig {
  // Scripts the runner before setup: `id -u` answers 501, `launchctl print` exits 113 (the answer
  // the cases below use for a job launchd does not know), the agent's `version` answers 1.2.3, and
  // any other call succeeds with no output. The factory keeps a raw pointer to the icon it hands
  // over, so tests can drive the icon the shell owns.
  IconRig() {
    // Gives the store a file with a dashboard origin, so the store has a desktop.yaml to read from
    // the start.
    session.home.write(".tessaline/desktop.yaml", "dashboard_origin: https://example.test\n");
    session.runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    session.runner.on({"launchctl", "print"}, Fake::exits(113));
    session.runner.on({binary().native(), "version"}, Fake::exits(0, "1.2.3\n"));
    session.runner.otherwise(Fake::exits(0));
    app->set_data_dir(session.path("data"));
    app->add_window(window);
    services.status_icon = [this](const platform::AppHandle&) {
      auto made = std::make_unique<MockStatusIcon>();
      icon = made.get();
      return made;
    };
  }
  // The watcher is stopped before the workers drain, so no new round is queued while waiting;
  // after this body, members are destroyed with the session last, which outlives everything that
  // uses it.
  ~IconRig() {
    watcher->stop();
    app->workers().wait_idle();
  }

  // The agent executable under the session home; install writes a file at this same relative path.
  std::filesystem::path binary() const {
    return session.path("Library/Application Support/Tessaline/bin/tessaline-agentd");
  }
  // The executable and the definition of an installed agent.
  void install() {
    // Creates the folders, then the executable and the plist. Without these files the status reads
    // "not installed" even when launchctl print reports a running job.
    session.make_folders();
    session.home.write("Library/Application Support/Tessaline/bin/tessaline-agentd", "#!/bin/sh\n");
    session.home.write("Library/LaunchAgents/com.tessaline.agentd.plist", "<plist/>\n");
  }

  // Runs the UI thread's queue until the icon's tooltip is `tooltip`; false after 30 s.
  bool wait_for_tooltip(const std::string& tooltip) {
    // Worker threads queue their results for the UI thread, so each pass runs that queue before
    // checking; the 5 ms sleep keeps the loop from spinning, and the 30 s deadline only bounds a
    // hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      app->run_pending();
      if (icon->state().tooltip == tooltip) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The agent actions run on the control lane: this waits for them and for what they queued.
  void finish_actions() {
    // Waiting first lets every action finish and queue its UI updates; run_pending then applies
    // them. In the other order the menu could still show the in-progress state.
    app->workers().wait_idle();
    app->run_pending();
  }

  // The runner's logged lines from index first onward. first is clamped to the current size, so an
  // index past the end gives an empty list instead of an iterator past end.
  std::vector<std::string> calls_after(std::size_t first) const {
    const auto lines = session.runner.lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
  }

  // Delivers the close request a user's close button would send.
  void close_window() { window->deliver(WindowEvent{WindowEventKind::close_requested}); }
  // Counts only notifications with the still-running id, so a test can tell one notice from
  // repeats.
  std::size_t still_running_notices() const {
    std::size_t count = 0;
    for (const auto& n : app->notifications()) count += n.id == kStillRunningNotification ? 1 : 0;
    return count;
  }

  testing::DaemonSession session;
  // The store reads the same desktop.yaml the constructor writes; its probe returns a fixed config
  // and makes no network call.
  config::ConfigStore store{[this]() -> Result<std::filesystem::path> {
                              return session.path(".tessaline/desktop.yaml");
                            },
                            "https://primary.test",
                            [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};
  // Shared by the geometry keeper and the services; false means the full dashboard layout.
  std::atomic<bool> compact{false};
  // An aliasing shared_ptr with an empty owner: it points at session.host without owning it, so
  // the session must outlive every copy, which the member order and the destructor ensure.
  const std::shared_ptr<const daemon_manager::Host> host{std::shared_ptr<void>(), &session.host};
  // Its own rounds an hour apart: every look in a test is one that something asked for.
  const std::shared_ptr<daemon_manager::StatusWatcher> watcher = std::make_shared<daemon_manager::StatusWatcher>(
      host, daemon_manager::StatusWatchTiming{.poll = std::chrono::hours(1), .hinted_look = std::chrono::hours(1)});
  // Tests change status_icon, check_for_updates or preferences on this object before calling
  // setup; setup reads them then.
  ShellServices services{store, std::make_shared<WindowGeometryKeeper>(store, compact), compact, {}, host, nullptr,
                         watcher};
  const std::shared_ptr<MockApp> app = std::make_shared<MockApp>();
  const std::shared_ptr<MockWindow> window = std::make_shared<MockWindow>("main");
  // Stays null until setup calls the factory, and stays null when a test removes the factory.
  MockStatusIcon* icon = nullptr;  // owned by the shell once setup has made it
};

// The kStatusIconHolder hold exists exactly while host_shows(true) is in effect; window visibility
// events affect only the window's own "main" hold.
TEST(StatusIcon, HoldsTheLiveStatusExactlyWhileAHostShowsTheIcon) {
  IconRig rig;
  setup(rig.app, rig.services);
  ASSERT_NE(rig.icon, nullptr);
  // Right after setup the icon exists but no host shows it, so nothing holds the live status for
  // it.
  EXPECT_FALSE(rig.watcher->held_by(kStatusIconHolder));
  rig.icon->host_shows(true);
  EXPECT_TRUE(rig.watcher->held_by(kStatusIconHolder));
  // The window coming and going changes only its own hold.
  rig.window->deliver(WindowEvent{.kind = WindowEventKind::visibility_changed, .visible = true});
  rig.window->deliver(WindowEvent{.kind = WindowEventKind::visibility_changed, .visible = false});
  EXPECT_TRUE(rig.watcher->held_by(kStatusIconHolder));
  // Once the window is hidden, the "main" hold is gone as well.
  EXPECT_FALSE(rig.watcher->held_by("main"));
  rig.icon->host_shows(false);
  EXPECT_FALSE(rig.watcher->held_by(kStatusIconHolder));
}

TEST(StatusIcon, TheIconAndItsMenuFollowTheLiveStatusWhileOnlyTheIconIsShown) {
  IconRig rig;
  setup(rig.app, rig.services);
  MockStatusIcon* icon = rig.icon;
  ASSERT_NE(icon, nullptr);
  // The "-" entries are separators. The start/stop entry shows one label at a time, chosen from
  // offers_start; here it still reads "Start agent".
  EXPECT_EQ(icon->visible_labels(),
            (std::vector<std::string>{"Open Tessaline", "-", "Start agent", "Restart agent", "-", "Quit"}));
  // Before anything is known, nothing is offered that could do the wrong thing.
  EXPECT_FALSE(icon->item("Start agent")->enabled);
  EXPECT_FALSE(icon->item("Restart agent")->enabled);

  // Showing the icon starts the hold, so the watcher looks; nothing is installed yet and print
  // exits 113, hence "not installed".
  icon->host_shows(true);
  ASSERT_TRUE(rig.wait_for_tooltip("Agent not installed"));
  EXPECT_EQ(icon->state().look, StatusIconLook::inactive);
  EXPECT_FALSE(icon->item("Start agent")->enabled);

  rig.install();
  // answer_from_now_on replaces the print answer for later calls. poke asks for a round now,
  // because the watcher's own rounds are an hour apart.
  rig.session.runner.answer_from_now_on({"launchctl", "print"}, Fake::exits(0, kRunning));
  rig.watcher->poke();
  ASSERT_TRUE(rig.wait_for_tooltip("Agent running")) << icon->state().tooltip;
  EXPECT_EQ(icon->state().look, StatusIconLook::normal);
  // item gives a null-like result for a label the menu does not show; the start/stop entry now
  // reads "Stop agent".
  EXPECT_FALSE(icon->item("Start agent"));
  EXPECT_TRUE(icon->item("Stop agent")->enabled);
  EXPECT_TRUE(icon->item("Restart agent")->enabled);

  // The throttled answer ("spawn scheduled", three runs, last exit code 1) is reported as
  // crash-looping with the attention look, and Stop stays enabled.
  rig.session.runner.answer_from_now_on({"launchctl", "print"}, Fake::exits(0, kThrottled));
  rig.watcher->poke();
  ASSERT_TRUE(rig.wait_for_tooltip("Agent crash-looping"));
  EXPECT_EQ(icon->state().look, StatusIconLook::attention);
  EXPECT_TRUE(icon->item("Stop agent")->enabled);

  // The files are still installed but launchd no longer knows the job, so the state is stopped:
  // Start is offered and Restart is disabled.
  rig.session.runner.answer_from_now_on({"launchctl", "print"}, Fake::exits(113));
  rig.watcher->poke();
  ASSERT_TRUE(rig.wait_for_tooltip("Agent stopped"));
  EXPECT_EQ(icon->state().look, StatusIconLook::inactive);
  EXPECT_TRUE(icon->item("Start agent")->enabled);
  EXPECT_FALSE(icon->item("Restart agent")->enabled);
}

// Each case builds a fresh rig with the agent installed and waits for the case's tooltip. It then
// picks one menu item and checks, in order, the launchctl calls that changed the agent. The
// "captured" and "inherited" prefixes are how the runner records each call.
TEST(StatusIcon, StartStopAndRestartRunTheDaemonCommandsOperationsThenLookAgain) {
  struct Case {
    std::string launchd;  // what `launchctl print` says; empty: launchd does not know the job
    std::string tooltip;
    std::string label;
    std::vector<std::string> expected;  // the launchctl calls that change the agent, in order
  };
  const std::string plist = "Library/LaunchAgents/com.tessaline.agentd.plist";
  const Case cases[] = {
      {"", "Agent stopped", "Start agent",
       {"captured launchctl enable gui/501/com.tessaline.agentd", "captured launchctl bootstrap gui/501 ",
        "captured launchctl kickstart gui/501/com.tessaline.agentd"}},
      {kRunning, "Agent running", "Stop agent", {"inherited launchctl bootout gui/501/com.tessaline.agentd"}},
      {kRunning, "Agent running", "Restart agent", {"inherited launchctl kickstart -k gui/501/com.tessaline.agentd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IconRig rig;
    rig.install();
    // The print answer is set before setup, so the very first look already sees it.
    rig.session.runner.answer_from_now_on({"launchctl", "print"},
                                          c.launchd.empty() ? Fake::exits(113) : Fake::exits(0, c.launchd));
    setup(rig.app, rig.services);
    ASSERT_NE(rig.icon, nullptr);
    rig.icon->host_shows(true);
    ASSERT_TRUE(rig.wait_for_tooltip(c.tooltip));
    // Marks the log's length, so later filters see only calls made from the choice onward.
    const std::size_t before = rig.session.runner.lines().size();

    // choose returns false for an item that cannot be chosen; here it must succeed.
    ASSERT_TRUE(rig.icon->choose(c.label));
    // Until it is done, the menu offers no second action.
    EXPECT_FALSE(rig.icon->item(c.label)->enabled);
    rig.finish_actions();
    EXPECT_TRUE(rig.icon->item(c.label)->enabled);

    // Any launchctl call except print counts as a change; print only looks.
    const auto is_change = [](const std::string& line) {
      return line.find("launchctl") != std::string::npos && line.find("launchctl print") == std::string::npos;
    };
    std::vector<std::string> changes;
    for (const auto& line : rig.calls_after(before)) {
      if (is_change(line)) changes.push_back(line);
    }
    ASSERT_EQ(changes.size(), c.expected.size()) << ::testing::PrintToString(changes);
    // rfind(expected, 0) == 0 checks that the line starts with the expected text, so trailing
    // arguments are not compared, such as the plist path after "bootstrap gui/501 ".
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].rfind(c.expected[i], 0), 0u) << changes[i];

    // The live status looks at launchd once the change is made (its own rounds are an hour
    // apart here).
    const auto looked_again = [&] {
      // A change resets looked, so only a print after the last change counts. A print before the
      // change or between two changes does not.
      bool changed = false;
      bool looked = false;
      for (const auto& line : rig.calls_after(before)) {
        if (is_change(line)) changed = true, looked = false;
        if (changed && line.find("launchctl print") != std::string::npos) looked = true;
      }
      return looked;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The follow-up look runs on another thread, so the log is polled until it shows up or 30 s
    // pass; the final check prints the calls if it never does.
    while (!looked_again() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(looked_again()) << ::testing::PrintToString(rig.calls_after(before));
  }
}

// Without the files the status is "not installed", so both items are disabled and choose returns
// false.
TEST(StatusIcon, WithoutTheAgentInstalledStartAndRestartCannotBeChosen) {
  IconRig rig;
  setup(rig.app, rig.services);
  rig.icon->host_shows(true);
  ASSERT_TRUE(rig.wait_for_tooltip("Agent not installed"));
  const std::size_t before = rig.session.runner.lines().size();
  EXPECT_FALSE(rig.icon->choose("Start agent"));
  EXPECT_FALSE(rig.icon->choose("Restart agent"));
  rig.finish_actions();
  for (const auto& line : rig.calls_after(before)) {
    // Every call made after the choices must be a print; any other launchctl call would have
    // changed the agent.
    EXPECT_NE(line.find("launchctl print"), std::string::npos) << "changed the agent: " << line;
  }
}

// Runs twice, once with the menu item and once with a click on the icon; both must show and focus
// the hidden window, emit nothing and keep the app running. Quit gets a separate rig because it
// ends the application.
TEST(StatusIcon, OpenAndAClickOnTheIconBringTheWindowBackAndQuitEndsTheApplication) {
  for (const bool by_menu : {true, false}) {
    SCOPED_TRACE(by_menu ? "Open Tessaline" : "a click on the icon");
    IconRig rig;
    setup(rig.app, rig.services);
    // The close hides the window so its return can be seen; clear_calls drops the calls made while
    // hiding.
    rig.close_window();
    EXPECT_FALSE(rig.window->visible());
    rig.window->clear_calls();
    if (by_menu) {
      ASSERT_TRUE(rig.icon->choose("Open Tessaline"));
    } else {
      rig.icon->activate();
    }
    EXPECT_EQ(rig.window->calls(), (std::vector<std::string>{"show", "set_focus"}));
    EXPECT_TRUE(rig.window->visible());
    // The window alone: no page is asked for.
    EXPECT_TRUE(rig.app->emitted().empty());
    // exit_code is still empty: the application has not been asked to end.
    EXPECT_FALSE(rig.app->exit_code());
  }
  IconRig rig;
  setup(rig.app, rig.services);
  ASSERT_TRUE(rig.icon->choose("Quit"));
  // Quit ends the application with exit code 0.
  EXPECT_EQ(rig.app->exit_code(), 0);
}

// Without a check_for_updates service the item stays in the menu but is hidden and cannot be
// chosen. With one, the item is visible, and choosing it calls the service once with the
// application handle.
TEST(StatusIcon, CheckForUpdatesIsOfferedOnlyWhereTheApplicationCanCheck) {
  IconRig without;
  setup(without.app, without.services);
  ASSERT_TRUE(without.icon->item("Check for updates"));
  EXPECT_FALSE(without.icon->item("Check for updates")->visible);
  EXPECT_FALSE(without.icon->choose("Check for updates"));

  IconRig with;
  std::vector<platform::AppHandle> checks;
  with.services.check_for_updates = [&checks](const platform::AppHandle& app) { checks.push_back(app); };
  setup(with.app, with.services);
  EXPECT_TRUE(with.icon->item("Check for updates")->visible);
  ASSERT_TRUE(with.icon->choose("Check for updates"));
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], with.app);
}

// backend false removes the factory, so rig.icon stays null. A notice comes at the first close
// that happens while no host shows the icon, and never again in that run. So {true, false, false}
// gives one notice, and {false, true, false} gives one notice at the first close.
TEST(StatusIcon, TheFirstCloseWithoutAHostSaysOnceHowToGetTheWindowBackAndHowToQuit) {
  struct Case {
    std::string name;
    bool backend;                // the platform has a status icon at all
    std::vector<bool> shown;     // whether a host shows the icon at each close
    std::size_t notices;
  };
  const Case cases[] = {
      {"no host, closed three times", true, {false, false, false}, 1},
      {"a host shows the icon", true, {true, true}, 0},
      {"the host went away after the first close", true, {true, false, false}, 1},
      {"a host came after the notice", true, {false, true, false}, 1},
      {"no status icon on this platform", false, {false, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconRig rig;
    if (!c.backend) rig.services.status_icon = nullptr;
    setup(rig.app, rig.services);
    for (const bool shown : c.shown) {
      // With no icon there is no host to set, but each close must still hide the window.
      if (rig.icon) rig.icon->host_shows(shown);
      rig.close_window();
      EXPECT_FALSE(rig.window->visible());
    }
    EXPECT_EQ(rig.still_running_notices(), c.notices);
    // Rows that expect no notice skip the content checks.
    if (c.notices == 0) continue;
    const platform::Notification notice = rig.app->notifications().front();
    // An empty page: the notice opens no page. Its body must tell how to get the window back and
    // mention Quit.
    EXPECT_EQ(notice.page, "");
    EXPECT_EQ(notice.title, "Tessaline is still running");
    EXPECT_NE(notice.body.find("Launch Tessaline again"), std::string::npos) << notice.body;
    EXPECT_NE(notice.body.find("Quit"), std::string::npos) << notice.body;
  }
}

// Writes a preferences file with notifications on or off and points a PreferenceStore at it. Two
// closes and finish_actions then let any queued work land; the notice appears once when
// notifications are on and never when they are off.
TEST(StatusIcon, TheNoticeAtTheFirstCloseFollowsTheNotificationsPreference) {
  for (const bool notifications : {true, false}) {
    SCOPED_TRACE(notifications ? "notifications on" : "notifications off");
    IconRig rig;
    const auto file = rig.session.path("data/preferences.json");
    rig.session.home.write("data/preferences.json",
                           Json{{"notifications", notifications}, {"update_check", true}}.dump());
    rig.services.preferences = std::make_shared<PreferenceStore>([file]() -> Result<std::filesystem::path> {
      return file;
    });
    setup(rig.app, rig.services);
    rig.close_window();
    rig.close_window();
    rig.finish_actions();
    EXPECT_EQ(rig.still_running_notices(), notifications ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tessaline
