// The dashboard window's geometry on the mock backend, saved into a real desktop.yaml in a
// temporary home. Writes are counted with inotify: each save renames a new file into place.
// The mock's timers follow its fake clock, so bursts are timed without waiting; saves run on
// the mock's real files lane, which settle() waits for.
#include "shell/window_geometry.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "config/desktop_config.h"
#include "platform/mock/mock_app.h"
#include "shell/window_mode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/unique_fd.h"
#include "test_support.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using config::WindowGeometry;
using platform::Monitor;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::mock::MockApp;
using platform::mock::MockWindow;

// The quiet time the keeper waits after the last move or resize before it saves; tests advance the
// mock clock by it, or by 1 ms less to stay inside a burst.
constexpr auto kDelay = 200ms;

// A 1920x1080 screen whose work area starts 25 px down, which leaves 1920x1055 for windows.
Monitor laptop() {
  Monitor m;
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_area_position = {0, 25};
  m.work_area_size = {1920, 1055};
  return m;
}

// The exact text the store writes, so tests compare whole files byte for byte; the other two
// origins are null and the window block comes last.
std::string yaml_with_window(const std::string& origin, int x, int y, unsigned width, unsigned height) {
  return "dashboard_origin: " + origin + "\napi_origin: null\nagentd_ws: null\nwindow:\n  x: " + std::to_string(x) +
         "\n  y: " + std::to_string(y) + "\n  width: " + std::to_string(width) + "\n  height: " +
         std::to_string(height) + "\n";
}

// Counts the saves: each one writes a temporary file of a new random name beside
// desktop.yaml (renames of the same name into place could be coalesced by inotify).
class WriteCounter {
 public:
  // Watches the folder for file creations only. IN_NONBLOCK makes count return when no events are
  // waiting instead of blocking; creations before construction are never counted.
  explicit WriteCounter(const std::filesystem::path& folder)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::filesystem::create_directories(folder);
    EXPECT_GE(inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE), 0);
  }
  // Drains every waiting event and adds one for each created file whose name starts with
  // ".desktop.yaml.tmp-". The total builds up across calls, so a later count includes earlier
  // saves.
  int count() {
    // Aligned for inotify_event, so the casts below can read events in place.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
      // With IN_NONBLOCK an empty queue makes read fail instead of block, which ends the drain.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(".desktop.yaml.tmp-")) ++count_;
        // Each record is the fixed header followed by len bytes of name, so this steps to the next
        // record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  UniqueFd fd_;
  int count_ = 0;
};

class GeometryTest : public ::testing::Test {
 protected:
  // No save may outlive the store it writes through.
  ~GeometryTest() override { settle(); }

  // The desktop.yaml inside the temporary home, which is the path the store writes to.
  std::filesystem::path file() const { return home_.path() / ".tessaline" / "desktop.yaml"; }

  // A store over the temporary home; without a file it falls back to "https://probed.test".
  void start(std::optional<std::string> yaml) {
    // With nullopt no file is written; the first-start tests rely on that.
    if (yaml) home_.write(".tessaline/desktop.yaml", *yaml);
    store_ = std::make_unique<config::ConfigStore>(
        [path = file()]() -> Result<std::filesystem::path> { return path; }, "https://primary.test",
        [] { return config::DesktopConfig{"https://probed.test", {}, {}, {}}; });
    // The keeper writes through store_, reads compact_, and uses the test's kDelay for bursts.
    keeper_ = std::make_shared<WindowGeometryKeeper>(*store_, compact_, kDelay);
    // A single monitor, at index 0, which is also the current one.
    window_->set_monitors({laptop()}, 0);
    app_->add_window(window_);
    // Events delivered to the window reach the keeper, as in the shell.
    window_->on_event([this](const WindowEvent& e) { keeper_->on_event(app_, window_, e); });
  }

  // On a read error the error's text comes back in angle brackets, so a missing or unreadable file
  // shows up in the failure's diff instead of ending the test.
  std::string text() const {
    auto t = read_file_text(file());
    return t ? *t : "<" + t.error().text() + ">";
  }

  // The window moved or resized by the user: the new geometry, then the event.
  void user_moves_to(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    (void)window_->set_position({x, y});
    (void)window_->set_size(platform::PhysicalSize{width, height});
    // Both events follow the geometry change, so whichever one the keeper acts on reads the new
    // values.
    window_->deliver(WindowEvent{WindowEventKind::moved});
    window_->deliver(WindowEvent{WindowEventKind::resized});
  }

  // Every save asked for so far has been written or has failed.
  void settle() { app_->workers().wait_idle(); }
  // The burst's quiet time passes on the UI loop's clock; then its save lands.
  void after_delay() {
    // Advancing the fake clock fires the burst's timer, which queues the save; settle then waits
    // until it has been written.
    app_->advance(kDelay);
    settle();
  }

  testing::TempDir home_;
  std::atomic<bool> compact_{false};
  std::unique_ptr<config::ConfigStore> store_;
  std::shared_ptr<WindowGeometryKeeper> keeper_;
  std::shared_ptr<MockApp> app_ = std::make_shared<MockApp>();
  std::shared_ptr<MockWindow> window_ = std::make_shared<MockWindow>("main");
  // Collects log lines, so tests can check for a warning or for silence.
  log::Capture capture_;
};

// 800x500 is raised to the 960x600 minimum. The size is set before the position, and the fitted
// geometry is what gets saved.
TEST_F(GeometryTest, RestoreFitsTheRememberedGeometryAndSavesWhatItApplied) {
  start(yaml_with_window("https://example.test", 100, 100, 800, 500));
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"set_size 960x600", "set_position 100,100"}));
  settle();
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 100, 100, 960, 600));
}

// Even with nothing to correct, the restore writes once, and the bytes come out equal to the
// input.
TEST_F(GeometryTest, AnUnchangedGeometryIsSavedBackByteForByte) {
  const std::string yaml = yaml_with_window("https://example.test", 40, 60, 1200, 800);
  start(yaml);
  WriteCounter writes(file().parent_path());
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  settle();
  EXPECT_EQ(writes.count(), 1) << "a restore saves even when nothing changed";
  EXPECT_EQ(text(), yaml);
}

// No file, so the default 1280x860 is centred in the 1920x1055 work area: x = (1920-1280)/2 = 320
// and y = 25 + (1055-860)/2 = 25 + 97 = 122. The probed origin is written because nothing else was
// known.
TEST_F(GeometryTest, AFirstStartWithoutAFileWritesTheCentredDefaultWithTheProbedOrigin) {
  start(std::nullopt);
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"set_size 1280x860", "set_position 320,122"}));
  settle();
  EXPECT_EQ(text(), yaml_with_window("https://probed.test", 320, 122, 1280, 860));
}

// Each case uses a fresh window with one failing method, sharing the keeper and store. The restore
// stops at the failing step and returns that step's error text; a failed monitor query stops it
// before any set call.
TEST_F(GeometryTest, AFailedQueryOrRequestEndsTheRestoreWithItsText) {
  struct Case {
    const char* method;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"available_monitors", {}},
      {"current_monitor", {}},
      {"set_size", {"set_size 960x600"}},
      {"set_position", {"set_size 960x600", "set_position 100,100"}},
  };
  const std::string yaml = yaml_with_window("https://example.test", 100, 100, 800, 500);
  start(yaml);
  for (const auto& c : cases) {
    auto window = std::make_shared<MockWindow>("main");
    window->set_monitors({laptop()}, 0);
    window->fail(c.method, std::string("no ") + c.method);
    const auto restored = keeper_->restore(*app_, *window);
    settle();
    ASSERT_FALSE(restored) << c.method;
    EXPECT_EQ(restored.error(), std::string("no ") + c.method);
    EXPECT_EQ(window->calls(), c.calls) << c.method;
  }
  // None of the failed restores saved anything, so the file still holds its original text.
  EXPECT_EQ(text(), yaml) << "nothing is saved after a failed restore";
}

TEST_F(GeometryTest, AFailedSaveAfterARestoreIsLoggedAndTheRestoreSucceeds) {
  start(yaml_with_window("https://example.test", 100, 100, 1000, 700));
  // A folder where the file should be: the replacement's rename fails, even for root.
  std::filesystem::remove(file());
  // A folder with an entry sits at the file's path, so the replacement's rename cannot succeed.
  std::filesystem::create_directories(file() / "occupied");
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  settle();
  const auto lines = capture_.lines();
  // Exactly one log line, a warning; only the start of the line is checked, because the error text
  // that follows it can vary.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN app_lib: failed to persist corrected dashboard geometry: ", 0), 0u) << lines[0];
}

// Five moves 199 ms apart, each restarting the quiet time, so nothing is written until
// after_delay. Then one save holds the last move, i = 5: 50,35 at 1005x705.
TEST_F(GeometryTest, ABurstOfMovesIsSavedOnceWithTheGeometryAtItsEnd) {
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  WriteCounter writes(file().parent_path());
  for (int i = 1; i <= 5; ++i) {
    user_moves_to(10 * i, 30 + i, 1000 + i, 700 + i);
    app_->advance(kDelay - 1ms);
    settle();
  }
  EXPECT_EQ(writes.count(), 0) << "the burst is not over while its events come closer than the delay";
  after_delay();
  EXPECT_EQ(writes.count(), 1);
  // After the save no timer is left waiting.
  EXPECT_EQ(app_->pending_timers(), 0u);
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 50, 35, 1005, 705));
}

// The full delay passes between the two bursts, so each gets its own write.
TEST_F(GeometryTest, TwoBurstsApartAreSavedTwice) {
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  WriteCounter writes(file().parent_path());
  user_moves_to(1, 30, 1000, 700);
  after_delay();
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 1, 30, 1000, 700));
  EXPECT_EQ(writes.count(), 1);
  user_moves_to(2, 30, 1000, 700);
  after_delay();
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 2, 30, 1000, 700));
}

// The close writes at once and hides the window; the burst's timer is cancelled, so after_delay
// adds no second write.
TEST_F(GeometryTest, ACloseSavesAtOnceHidesAndDropsThePendingSaves) {
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  WriteCounter writes(file().parent_path());
  user_moves_to(70, 80, 1100, 750);
  window_->deliver(WindowEvent{WindowEventKind::close_requested});
  EXPECT_FALSE(window_->visible());
  EXPECT_EQ(app_->pending_timers(), 0u) << "the burst's save was dropped";
  settle();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 70, 80, 1100, 750));
  after_delay();
  EXPECT_EQ(writes.count(), 1);
}

// With compact_ set, neither the moves nor the close write anything, but the close still hides the
// window.
TEST_F(GeometryTest, InCompactModeNothingIsSavedButACloseStillHides) {
  const std::string yaml = yaml_with_window("https://example.test", 0, 25, 1000, 700);
  start(yaml);
  WriteCounter writes(file().parent_path());
  compact_ = true;
  user_moves_to(70, 80, 460, 640);
  window_->deliver(WindowEvent{WindowEventKind::close_requested});
  after_delay();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(text(), yaml);
  EXPECT_FALSE(window_->visible());
}

// Switching to compact cancels the burst that is already waiting, so the delay passes with no
// write.
TEST_F(GeometryTest, EnteringCompactModeCancelsTheSavesThatArePending) {
  const std::string yaml = yaml_with_window("https://example.test", 0, 25, 1000, 700);
  start(yaml);
  WriteCounter writes(file().parent_path());
  user_moves_to(70, 80, 1100, 750);
  ASSERT_TRUE(set_auth_window_mode(*app_, *keeper_, compact_, true));
  after_delay();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(text(), yaml);
}

// outer_size fails whenever the keeper reads the geometry, so neither the delayed save nor the
// close writes anything, and nothing is logged.
TEST_F(GeometryTest, AFailedQueryInADelayedSaveSavesNothingAndSaysNothing) {
  const std::string yaml = yaml_with_window("https://example.test", 0, 25, 1000, 700);
  start(yaml);
  window_->fail("outer_size", "gone");
  user_moves_to(70, 80, 1100, 750);
  after_delay();
  window_->deliver(WindowEvent{WindowEventKind::close_requested});
  settle();
  EXPECT_EQ(text(), yaml);
  EXPECT_TRUE(capture_.lines().empty());
}

// flush writes the waiting burst at once and cancels its timer; a second flush with nothing
// waiting writes nothing.
TEST_F(GeometryTest, AQuitSavesABurstThatIsStillWaitingForItsDelay) {
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  WriteCounter writes(file().parent_path());
  user_moves_to(70, 80, 1100, 750);
  keeper_->flush(*app_);
  settle();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 70, 80, 1100, 750));
  EXPECT_EQ(app_->pending_timers(), 0u);
  keeper_->flush(*app_);
  settle();
  EXPECT_EQ(writes.count(), 1) << "nothing was waiting any more";
}

TEST_F(GeometryTest, SavesWaitingForTheOriginsKeepTheWindowAndEachOtherInOrder) {
  // A first start without a file: the store's first save waits for the probing, which is held
  // until the test lets it go. Meanwhile the UI thread goes on and the saves queue up.
  std::promise<void> probed;
  // A shared_future, so the probe lambda's copies can wait on it.
  auto answer = probed.get_future().share();
  store_ = std::make_unique<config::ConfigStore>(
      [path = file()]() -> Result<std::filesystem::path> { return path; }, "https://primary.test", [answer] {
        // Blocks the store's first save, on the files lane, until the test sets the promise.
        answer.wait();
        return config::DesktopConfig{"https://probed.test", {}, {}, {}};
      });
  keeper_ = std::make_shared<WindowGeometryKeeper>(*store_, compact_, kDelay);
  window_->set_monitors({laptop()}, 0);
  app_->add_window(window_);
  window_->on_event([this](const WindowEvent& e) { keeper_->on_event(app_, window_, e); });

  // The restore's save and the two bursts' saves queue behind the blocked probe, while the UI
  // calls return at once.
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  user_moves_to(10, 40, 1000, 700);
  app_->advance(kDelay);
  user_moves_to(20, 50, 1010, 710);
  window_->deliver(WindowEvent{WindowEventKind::close_requested});
  EXPECT_FALSE(window_->visible()) << "the close did not wait for the probing";
  // No file yet: even the first save is still waiting for the probe.
  EXPECT_FALSE(std::filesystem::exists(file()));

  probed.set_value();
  settle();
  // Once released, the saves run in the order they were queued, so the file ends with the close's
  // geometry and the probed origin.
  EXPECT_EQ(text(), yaml_with_window("https://probed.test", 20, 50, 1010, 710)) << "the last save landed last";
}

// ---- The sign-in layout ----------------------------------------------------------------

TEST_F(GeometryTest, TheSignInLayoutIsSmallAndCentredAndLeavingItRestoresTheLatestGeometry) {
  // The geometry before the mode change, 300,100 at 1300x900, is saved at once by the close.
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  ASSERT_TRUE(keeper_->restore(*app_, *window_));
  settle();
  user_moves_to(300, 100, 1300, 900);
  window_->deliver(WindowEvent{WindowEventKind::close_requested});  // saved at once
  window_->clear_calls();

  ASSERT_TRUE(set_auth_window_mode(*app_, *keeper_, compact_, true));
  EXPECT_TRUE(compact_.load());
  // Entering the sign-in layout sets the smaller minimum and size, then centres the window.
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"set_min_size 420x560pt", "set_size 460x640pt", "center"}));
  window_->deliver(WindowEvent{WindowEventKind::resized});
  after_delay();
  // The resize during compact mode is not saved; the file keeps the geometry from before.
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 300, 100, 1300, 900)) << "the sign-in size is not saved";

  window_->clear_calls();
  ASSERT_TRUE(set_auth_window_mode(*app_, *keeper_, compact_, false));
  EXPECT_FALSE(compact_.load());
  // Leaving compact mode restores the larger minimum and the latest geometry, size before
  // position, then shows the window.
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"set_min_size 960x600pt", "set_size 1300x900",
                                                        "set_position 300,100", "show"}));
  settle();
  EXPECT_EQ(text(), yaml_with_window("https://example.test", 300, 100, 1300, 900));
}

// Each case uses a fresh app and window with one failing step, sharing the keeper. The calls end
// at the failing step, yet compact_ already holds the requested value. Leaving compact, a failing
// available_monitors stops the change after only the minimum size was set.
TEST_F(GeometryTest, TheFirstFailingStepOfAModeChangeEndsItAndTheFlagKeepsItsNewValue) {
  struct Case {
    bool compact;
    const char* failing;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, "set_min_size", {"set_min_size 420x560pt"}},
      {true, "set_size", {"set_min_size 420x560pt", "set_size 460x640pt"}},
      {true, "center", {"set_min_size 420x560pt", "set_size 460x640pt", "center"}},
      {false, "set_min_size", {"set_min_size 960x600pt"}},
      {false, "available_monitors", {"set_min_size 960x600pt"}},
      {false, "show", {"set_min_size 960x600pt", "set_size 1000x700", "set_position 0,25", "show"}},
  };
  start(yaml_with_window("https://example.test", 0, 25, 1000, 700));
  for (const auto& c : cases) {
    auto app = std::make_shared<MockApp>();
    auto window = std::make_shared<MockWindow>("main");
    window->set_monitors({laptop()}, 0);
    window->fail(c.failing, "refused");
    app->add_window(window);
    // compact_ starts opposite to the request, so the test can see it change.
    compact_ = !c.compact;
    const auto result = set_auth_window_mode(*app, *keeper_, compact_, c.compact);
    ASSERT_FALSE(result) << c.failing;
    EXPECT_EQ(result.error(), "refused");
    EXPECT_EQ(window->calls(), c.calls) << c.failing;
    EXPECT_EQ(compact_.load(), c.compact) << c.failing;
  }
}

// An app with no window fails before any step; unlike a failing step, this leaves compact_ as it
// was.
TEST_F(GeometryTest, WithoutAMainWindowTheModeIsUnavailableAndTheFlagUnchanged) {
  start(std::nullopt);
  const auto app = std::make_shared<MockApp>();
  for (const bool wanted : {true, false}) {
    compact_ = !wanted;
    const auto result = set_auth_window_mode(*app, *keeper_, compact_, wanted);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "main window is unavailable");
    EXPECT_EQ(compact_.load(), !wanted);
  }
}

}  // namespace
}  // namespace tessaline
