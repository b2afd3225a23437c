/*
 * Tests the shell's startup against a mock app and mock windows. setup restores the main window's
 * geometry, attaches its event handler, activates any pending frontend bundle, navigates to the
 * app scheme and shows the window, logging each failure and carrying on. Window and run events
 * delivered afterwards cover hide on close, show on reopen and saving a moved position at quit.
 * The app spec tests call the custom scheme handler directly through promises. They check which
 * bundle or built-in page answers, and that a throwing job or serve yields one 500 while later
 * requests still work.
 */
#include "shell/startup.h"

#include <stdexcept>

#include <future>

#include <gtest/gtest.h>

#include "frontend_cache/activation.h"
#include "frontend_cache/records.h"
#include "platform/mock/mock_app.h"
#include "shell/bundle_config.h"
#include "shell/scheme.h"
#include "support/files.h"
#include "support/log.h"
#include "test_support.h"

// The embedded asset table whose built-in index body the scheme tests below expect.
const tessaline::EmbeddedTable& test_builtin_assets();

namespace tessaline {
namespace {

using platform::RunEvent;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::mock::MockApp;
using platform::mock::MockWindow;

class StartupTest : public ::testing::Test {
 protected:
  // A settings file without a window: the window gets the default size.
  StartupTest() {
    // With no window section, setup falls back to 1280x860 at 0,0, as the later expectations show.
    home_.write(".tessaline/desktop.yaml", "dashboard_origin: https://example.test\n");
    // The frontend cache lives under this data directory, at data/frontend-cache.
    app_->set_data_dir(home_.path() / "data");
  }
  ~StartupTest() override { app_->workers().wait_idle(); }

  std::shared_ptr<MockWindow> add_main_window() {
    auto window = std::make_shared<MockWindow>("main");
    app_->add_window(window);
    return window;
  }

  testing::TempDir home_;
  config::ConfigStore store_{[this]() -> Result<std::filesystem::path> {
                               return home_.path() / ".tessaline" / "desktop.yaml";
                             },
                             "https://primary.test",
                             [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; }};
  std::atomic<bool> compact_{false};
  // services_ uses store_ and compact_, which are declared above it and so are built first.
  ShellServices services_{store_, std::make_shared<WindowGeometryKeeper>(store_, compact_), compact_};
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
  log::Capture capture_;
};

// Size is set before position, both before navigation, and show comes last. The window therefore
// appears only once it is already pointed at the dashboard.
TEST_F(StartupTest, SetupPlacesTheWindowAttachesTheHandlerNavigatesThenShows) {
  home_.write(".tessaline/desktop.yaml", "dashboard_origin: https://example.test\nwindow:\n  x: 5\n  y: 6\n"
                                         "  width: 1000\n  height: 700\n");
  const auto window = add_main_window();
  setup(app_, services_);
  EXPECT_TRUE(window->has_handler());
  // The mock reports no monitor: the remembered geometry is applied as it is.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_size 1000x700", "set_position 5,6",
                                                       "navigate tessaline-app://localhost/", "show"}));
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(StartupTest, AFailedRestoreIsLoggedAndTheWindowStillGetsTheDashboard) {
  const auto window = add_main_window();
  // Failing the monitor query makes the whole restore fail: neither set_size nor set_position is
  // called, yet navigation and show still happen.
  window->fail("available_monitors", "no display");
  setup(app_, services_);
  EXPECT_TRUE(window->has_handler());
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"navigate tessaline-app://localhost/", "show"}));
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{"WARN app_lib: failed to restore dashboard window geometry: no display"});
}

TEST_F(StartupTest, SetupWithoutMainWindowLogsOnceAndGoesOn) {
  app_->add_window(std::make_shared<MockWindow>("other"));
  setup(app_, services_);
  // The missing main window yields one error line, and the window with another label receives no
  // calls.
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"ERROR app_lib: no 'main' webview window found"});
  EXPECT_TRUE(app_->mock_window("other")->calls().empty());
}

TEST_F(StartupTest, FailedNavigationIsLoggedAndTheWindowShownAnyway) {
  const auto window = add_main_window();
  window->fail("navigate", "unsupported URL");
  window->fail("show", "cannot show");  // ignored
  setup(app_, services_);
  // The default geometry is applied because the yaml has no window section. Only the failed
  // navigation is logged; the failed show is not.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_size 1280x860", "set_position 0,0",
                                                       "navigate tessaline-app://localhost/", "show"}));
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{"WARN app_lib: failed to navigate to the frontend protocol: unsupported URL"});
}

// The main window, noting which bundle the cache serves at the moment it is pointed at the
// dashboard: the first page is requested from then on.
class NotingWindow final : public MockWindow {
 public:
  explicit NotingWindow(std::filesystem::path root) : MockWindow("main"), root_(std::move(root)) {}
  std::string served_at_navigation;

 protected:
  Result<void> navigate_impl(const std::string& url) override {
    // Resolves the active bundle at the moment of navigation, for app version 0.126.5. This tells
    // the test whether activation ran before navigate.
    const auto active = frontend_cache::resolve_active(root_, "0.126.5");
    served_at_navigation = active ? active->version : "the built-in dashboard";
    return MockWindow::navigate_impl(url);
  }

 private:
  std::filesystem::path root_;
};

class StartupCacheTest : public StartupTest {
 protected:
  std::filesystem::path root() const { return home_.path() / "data" / "frontend-cache"; }
  void bundle(const std::string& version) const {
    // A bundle's index.html holds its own version string.
    home_.write("data/frontend-cache/versions/" + version + "/index.html", version);
  }
  void record(std::string_view name, const std::string& version) const {
    std::filesystem::create_directories(root());
    // Writes the CURRENT record when name is kCurrentRecord and the PENDING record for any other
    // name.
    ASSERT_TRUE(name == frontend_cache::kCurrentRecord ? frontend_cache::write_current(root(), {version})
                                                       : frontend_cache::write_pending(root(), {version}));
  }
  std::shared_ptr<NotingWindow> add_noting_window() {
    auto window = std::make_shared<NotingWindow>(root());
    app_->add_window(window);
    return window;
  }
};

TEST_F(StartupCacheTest, TheFirstPageComesFromTheBundleActivatedAtSetup) {
  bundle("0.126.5-web.1");
  bundle("0.126.5-web.2");
  record(frontend_cache::kCurrentRecord, "0.126.5-web.1");
  record(frontend_cache::kPendingRecord, "0.126.5-web.2");
  const auto window = add_noting_window();
  setup(app_, services_);
  // With web.1 current and web.2 pending, setup promotes web.2 before navigating. It then deletes
  // the pending record and prunes web.1.
  EXPECT_EQ(window->served_at_navigation, "0.126.5-web.2");
  EXPECT_EQ(window->calls().back(), "show");
  EXPECT_FALSE(std::filesystem::exists(root() / "PENDING.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "versions" / "0.126.5-web.1")) << "pruned once the new one serves";
  // The new bundle is on trial from this start; nothing else is logged.
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"INFO app_lib::frontend_cache: frontend health: 0.126.5-web.2 "
                                                       "(version:0.126.5-web.2) on trial, start 1 of 2"});
}

TEST_F(StartupCacheTest, AFailedActivationIsLoggedAndTheWindowStillGetsTheDashboard) {
  bundle("0.126.5-web.2");
  record(frontend_cache::kPendingRecord, "0.126.5-web.2");
  std::filesystem::create_directories(root() / "CURRENT.json" / "occupied");  // a folder where the record goes
  const auto window = add_noting_window();
  setup(app_, services_);
  // Because activation failed, nothing resolves as active when the window navigates, and the
  // pending record stays.
  EXPECT_EQ(window->served_at_navigation, "the built-in dashboard");
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"set_size 1280x860", "set_position 0,0",
                                                       "navigate tessaline-app://localhost/", "show"}));
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN app_lib: frontend pending activation failed: ", 0), 0u) << lines[0];
  EXPECT_TRUE(std::filesystem::exists(root() / "PENDING.json")) << "kept for the next start";
}

TEST_F(StartupCacheTest, WithoutTheMainWindowTheBundleIsStillActivated) {
  bundle("0.126.5-web.2");
  record(frontend_cache::kPendingRecord, "0.126.5-web.2");
  // Activation runs even though setup logs the missing window, and the error line comes before the
  // health line.
  setup(app_, services_);
  const auto current = frontend_cache::read_current(root());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, "0.126.5-web.2");
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{"ERROR app_lib: no 'main' webview window found",
                                      "INFO app_lib::frontend_cache: frontend health: 0.126.5-web.2 "
                                      "(version:0.126.5-web.2) on trial, start 1 of 2"}));
}

// The maintenance that setup starts: the stale cache goes at once, and the one update check
// comes when the delay has passed on the UI loop's clock, not before. This build of the
// services names no release server, so the check ends in its logged failure.
TEST_F(StartupCacheTest, SetupPrunesTheStaleCacheAtOnceAndChecksOnceAfterTheDelay) {
  // Collects only the WARN lines, which is where a failed update check is reported.
  const auto checks_failed = [this] {
    std::vector<std::string> warnings;
    for (const auto& line : capture_.lines()) {
      if (line.rfind("WARN ", 0) == 0) warnings.push_back(line);
    }
    return warnings;
  };
  // The only bundle is for 0.126.4, older than the app's 0.126.5, so the whole cache root is
  // removed.
  bundle("0.126.4-web.1");
  record(frontend_cache::kCurrentRecord, "0.126.4-web.1");
  add_main_window();
  setup(app_, services_);
  app_->workers().wait_idle();
  EXPECT_FALSE(std::filesystem::exists(root())) << "pruned at once";
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{
                "INFO app_lib::frontend_cache: frontend hot cache: pruned cache older than app 0.126.5"});

  // One millisecond short of kUpdateCheckDelay no check runs. The last millisecond triggers
  // exactly one, and ten more delays add none.
  app_->advance(kUpdateCheckDelay - std::chrono::milliseconds(1));
  app_->workers().wait_idle();
  EXPECT_EQ(capture_.lines().size(), 1u) << "no check before the delay";

  app_->advance(std::chrono::milliseconds(1));
  app_->workers().wait_idle();
  const auto warnings = checks_failed();
  ASSERT_EQ(warnings.size(), 1u);
  const std::string failed = "WARN app_lib: frontend hot cache check failed: frontend manifest request failed: ";
  EXPECT_EQ(warnings[0].rfind(failed, 0), 0u) << warnings[0];
  app_->advance(kUpdateCheckDelay * 10);
  app_->workers().wait_idle();
  EXPECT_EQ(checks_failed().size(), 1u) << "one check per run";
}

TEST_F(StartupTest, CloseHidesAndReopenShowsTheSameWindow) {
  const auto window = add_main_window();
  setup(app_, services_);
  window->clear_calls();

  // A close request hides the window rather than destroying it. A reopen then gets show followed
  // by set_focus.
  window->deliver(WindowEvent{WindowEventKind::close_requested});
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(app_->get_window("main"), window);  // hidden, not destroyed

  on_run_event(app_, RunEvent::reopen, services_);
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"hide", "show", "set_focus"}));
}

TEST_F(StartupTest, OtherEventsChangeNothing) {
  const auto window = add_main_window();
  setup(app_, services_);
  window->clear_calls();
  // None of these window events, nor the ready and exit_requested run events, leads to any call on
  // the window.
  for (auto kind : {WindowEventKind::focus_changed, WindowEventKind::scale_factor_changed,
                    WindowEventKind::theme_changed, WindowEventKind::destroyed}) {
    window->deliver(WindowEvent{kind});
  }
  on_run_event(app_, RunEvent::ready, services_);
  on_run_event(app_, RunEvent::exit_requested, services_);
  EXPECT_TRUE(window->calls().empty());
}

TEST_F(StartupTest, AQuitRightAfterAMoveSavesIt) {
  const auto window = add_main_window();
  setup(app_, services_);
  app_->workers().wait_idle();
  (void)window->set_position({44, 55});
  window->deliver(WindowEvent{WindowEventKind::moved});
  on_run_event(app_, RunEvent::exit_requested, services_);
  (void)app_->workers().shutdown(Workers::kQuitLimit, Workers::kMustFinishLimit);
  const auto saved = config::parse_desktop_yaml(*read_file_text(home_.path() / ".tessaline" / "desktop.yaml"), "x");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->window);
  EXPECT_EQ(saved->window->x, 44);
  EXPECT_EQ(saved->window->y, 55);
}

TEST_F(StartupTest, ReopenWithoutMainWindowDoesNothing) {
  on_run_event(app_, RunEvent::reopen, services_);
  EXPECT_TRUE(capture_.lines().empty());
}

// Reopen still calls set_focus after show fails.
TEST_F(StartupTest, ShowAndFocusErrorsOnReopenAreIgnored) {
  const auto window = add_main_window();
  window->fail("show", "no");
  window->fail("set_focus", "no");
  on_run_event(app_, RunEvent::reopen, services_);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "set_focus"}));
}

// The body the scheme of `spec` answers for `uri`, served as the window would ask for it.
std::string served_body(const platform::AppSpec& spec, const std::shared_ptr<MockApp>& app, const std::string& uri) {
  // Uses the first registered scheme's handler and waits up to ten seconds for its answer. It
  // returns status and body as one string, or "(no answer)" on timeout.
  std::promise<platform::SchemeResponse> answered;
  spec.schemes.at(0).second(app, platform::SchemeRequest{"GET", uri, {}},
                            [&answered](platform::SchemeResponse r) { answered.set_value(std::move(r)); });
  auto future = answered.get_future();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(no answer)";
  const auto response = future.get();
  return std::to_string(response.status) + " " + std::string(response.body.begin(), response.body.end());
}

// A downloaded bundle that keeps the window's web process dying must not be served again in
// the same run: once the window asks for the built-in pages, every request gets them, even
// with the bundle still active on disk.
TEST_F(StartupTest, OnceTheWindowAsksForTheBuiltInPagesTheDownloadedBundleIsLeftAlone) {
  const auto root = home_.path() / "data" / "frontend-cache";
  home_.write("data/frontend-cache/versions/0.126.5-web.1/index.html", "bundle index\n");
  home_.write("data/frontend-cache/versions/0.126.5-web.1/assets/only-here.js", "bundle script\n");
  // An active downloaded bundle with a script only it has. Until use_builtin_pages is called, the
  // scheme serves from it.
  ASSERT_TRUE(frontend_cache::write_current(root, {"0.126.5-web.1"}));
  const AssetTable builtin(test_builtin_assets());
  auto spec = make_app_spec(builtin, services_);
  ASSERT_TRUE(spec) << spec.error();
  ASSERT_EQ(spec->windows.size(), 1u);
  EXPECT_EQ(spec->windows[0].home_url, "tessaline-app://localhost/");
  ASSERT_TRUE(spec->use_builtin_pages);

  EXPECT_EQ(served_body(*spec, app_, "tessaline-app://localhost/"), "200 bundle index\n");
  EXPECT_EQ(served_body(*spec, app_, "tessaline-app://localhost/assets/only-here.js"), "200 bundle script\n");
  EXPECT_TRUE(capture_.lines().empty());

  spec->use_builtin_pages();
  spec->use_builtin_pages();  // again: nothing more to say
  // From the switch on, any page path, such as /settings, gets the built-in index. The bundle-only
  // script is a 404 even though the bundle is still current on disk. The warning appears once
  // despite the two calls.
  EXPECT_EQ(served_body(*spec, app_, "tessaline-app://localhost/"),
            "200 <!doctype html><title>builtin</title>builtin index\n");
  EXPECT_EQ(served_body(*spec, app_, "tessaline-app://localhost/settings"),
            "200 <!doctype html><title>builtin</title>builtin index\n");
  EXPECT_EQ(served_body(*spec, app_, "tessaline-app://localhost/assets/only-here.js"), "404 not found");
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{"WARN app_lib: the dashboard keeps failing: serving the "
                                                       "built-in dashboard for the rest of this run"});
}

TEST(AppSpec, DescribesTheApplicationAndServesTheSchemeOffTheUiThread) {
  config::ConfigStore store([]() -> Result<std::filesystem::path> { return Err("HOME is not set"); }, "https://p.test",
                            [] { return config::DesktopConfig{"https://p.test", {}, {}, {}}; });
  std::atomic<bool> compact{false};
  const ShellServices services{store, std::make_shared<WindowGeometryKeeper>(store, compact), compact};
  const AssetTable builtin(test_builtin_assets());
  auto spec = make_app_spec(builtin, services);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->info.version, "0.126.5");
  ASSERT_EQ(spec->windows.size(), 1u);
  EXPECT_EQ(spec->windows[0].label, "main");
  EXPECT_EQ(spec->windows[0].size, (platform::LogicalSize{800, 600}));
  EXPECT_FALSE(spec->devtools);
  // Only the app scheme's origin is trusted; a localhost dev server origin is not.
  EXPECT_TRUE(spec->trusted_origins.contains("tessaline-app://localhost/"));
  EXPECT_FALSE(spec->trusted_origins.contains("http://localhost:3100/"));
  EXPECT_TRUE(spec->on_message);
  EXPECT_TRUE(spec->opener);
  ASSERT_EQ(spec->schemes.size(), 1u);
  EXPECT_EQ(spec->schemes[0].first, "tessaline-app");

  const auto app = std::make_shared<MockApp>();
  // The promise also carries the id of the thread the answer came on, to compare with the test's
  // own thread.
  std::promise<std::pair<platform::SchemeResponse, std::thread::id>> answered;
  spec->schemes[0].second(app, platform::SchemeRequest{"GET", "tessaline-app://localhost/settings", {}},
                          [&answered](platform::SchemeResponse r) {
                            answered.set_value({std::move(r), std::this_thread::get_id()});
                          });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [response, thread] = future.get();
  EXPECT_TRUE(thread != std::this_thread::get_id()) << "served on the calling thread";
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()),
            "<!doctype html><title>builtin</title>builtin index\n");
}

// The value of the custom property `name` in the first rule of `css` whose selector is
// `selector`, as 0xRRGGBB; nullopt when there is none or it is no #rrggbb colour.
std::optional<std::uint32_t> css_colour(const std::string& css, const std::string& selector, const std::string& name) {
  // Example: for ":root {\n  --bg: #1a2b3c;\n}" with --bg, the rule, its closing brace, the name
  // and the '#' are all found within the rule. The six digits "1a2b3c" then give 0x1A2B3C. The
  // check hash + 7 > size ensures six characters follow the '#'.
  const auto rule = css.find(selector + " {");
  if (rule == std::string::npos) return std::nullopt;
  const auto end = css.find('}', rule);
  const auto at = css.find(name + ":", rule);
  if (at == std::string::npos || at > end) return std::nullopt;
  const auto hash = css.find('#', at);
  if (hash == std::string::npos || hash > end || hash + 7 > css.size()) return std::nullopt;
  const std::string hex = css.substr(hash + 1, 6);
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

// Before the page draws, the window shows the colour the shell gives it; any other colour than
// the page's own background flashes.
TEST(AppSpec, TheMainWindowsBackgroundIsTheDashboardsInBothThemes) {
  const auto css_path = std::filesystem::path(TESSALINE_DASHBOARD_DIR) / "assets" / "app.css";
  auto css = read_file_text(css_path);
  // Skipped rather than failed when the stylesheet cannot be read.
  if (!css) GTEST_SKIP() << "the embedded dashboard has no " << css_path << ": " << css.error().text();
  const std::string& text = *css;
  const auto background = main_window_config().background;
  ASSERT_TRUE(background.has_value());
  // The light colour is checked against the :root rule and the dark one against the
  // data-theme="dark" rule.
  EXPECT_EQ(css_colour(text, ":root", "--bg"), background->light) << css_path;
  EXPECT_EQ(css_colour(text, ":root[data-theme=\"dark\"]", "--bg"), background->dark) << css_path;
}

TEST(SchemeHandler, AJobThatThrowsIsAnswered500AndTheNextRequestWorks) {
  log::Capture capture;
  const AssetTable builtin(test_builtin_assets());
  const auto handler = scheme_handler(builtin);
  const auto app = std::make_shared<MockApp>();
  std::promise<std::vector<int>> statuses;
  auto seen = std::make_shared<std::vector<int>>();
  handler(app, platform::SchemeRequest{"GET", "tessaline-app://localhost/", {}},
          [seen, &statuses](platform::SchemeResponse r) {
            seen->push_back(r.status);
            // Throwing only on the 200 answer lets the following 500 answer reach set_value, so
            // the promise is set exactly once. The recorded statuses show the handler caught the
            // throw, answered again with 500 and logged it.
            if (r.status == 200) throw std::runtime_error("the view went away");
            statuses.set_value(*seen);
          });
  auto future = statuses.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<int>{200, 500}));

  std::promise<int> next;
  // A second request on the same handler still gets 200, so the failure did not stop later
  // requests.
  handler(app, platform::SchemeRequest{"GET", "tessaline-app://localhost/assets/x.js", {}},
          [&next](platform::SchemeResponse r) { next.set_value(r.status); });
  auto next_status = next.get_future();
  ASSERT_EQ(next_status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(next_status.get(), 200);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR app_lib: request tessaline-app://localhost/ failed: the view went away"});
}

// A fault inside serve itself (here the active bundle's resolution throws, as a file system
// call can): that one request is answered 500, once, and the next is served.
TEST(SchemeHandler, ARequestWhoseServeThrowsIsAnswered500AndTheNextRequestWorks) {
  log::Capture capture;
  const AssetTable builtin(test_builtin_assets());
  auto resolutions = std::make_shared<std::atomic<int>>(0);
  // Replaces the default sources. The active-bundle resolver throws on its first call and returns
  // nullopt after that, so the built-in assets serve the retry.
  const auto handler = scheme_handler(builtin, [resolutions](const platform::AppHandle&, const AssetTable& assets) {
    return frontend_protocol::Sources{&assets, [resolutions]() -> std::optional<std::filesystem::path> {
                                        if (++*resolutions == 1) throw std::runtime_error("cache unreadable");
                                        return std::nullopt;
                                      }};
  });
  const auto app = std::make_shared<MockApp>();
  // Sends one request, waits for the app's workers, and returns every status the callback
  // received. This shows the 500 is sent once.
  const auto statuses = [&](const std::string& uri) {
    auto seen = std::make_shared<std::vector<int>>();
    handler(app, platform::SchemeRequest{"GET", uri, {}}, [seen](platform::SchemeResponse r) {
      seen->push_back(r.status);
    });
    app->workers().wait_idle();
    return *seen;
  };
  EXPECT_EQ(statuses("tessaline-app://localhost/"), std::vector<int>{500});
  EXPECT_EQ(statuses("tessaline-app://localhost/"), std::vector<int>{200});
  // Two resolutions for two requests: the failing one was not retried within its own request.
  EXPECT_EQ(resolutions->load(), 2);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR app_lib: request tessaline-app://localhost/ failed: cache unreadable"});
}

}  // namespace
}  // namespace tessaline
