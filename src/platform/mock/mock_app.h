// In-memory backend for tests: windows that record every request and answer queries from
// scripted state, and an application that records events, restarts and exits.
// Thread-safe, like the real backend.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/opener.h"
#include "platform/window.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/workers.h"

namespace tessaline::platform::mock {

class MockWindow : public Window {
 public:
  // The rules of the application's dashboard window: tessaline-app://localhost trusted, no
  // developer tools.
  static WindowRules dashboard_rules();
  explicit MockWindow(std::string label, WindowRules rules = dashboard_rules());

  // Requests in order, e.g. "show", "navigate tessaline-app://localhost/", "set_size 460x640pt".
  std::vector<std::string> calls() const;
  void clear_calls();
  // Makes every later call of `method` ("show", "navigate", "available_monitors", ...) fail
  // with `error`.
  void fail(const std::string& method, std::string error);
  // Delivers an event to the installed handler, as the UI thread would.
  void deliver(const WindowEvent& event);
  bool has_handler() const;

  // Scripted state.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> current);
  bool visible() const;
  bool focused() const;

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<std::string> url() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> center() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_fullscreen() const override;
  Result<Theme> theme() const override;
  Result<void> toggle_maximize() override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> start_dragging() override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

 protected:
  Result<void> navigate_impl(const std::string& url) override;
  Result<void> set_size_impl(PhysicalSize size) override;
  Result<void> set_size_impl(LogicalSize size) override;
  Result<void> set_min_size_impl(std::optional<LogicalSize> size) override;
  Result<void> toggle_devtools_impl() override;

 private:
  // Records `call` under `method`; gives the scripted failure of `method`, if any.
  Result<void> record(const std::string& method, std::string call) const;
  Result<void> check(const std::string& method) const;

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::function<void(const WindowEvent&)> handler_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> current_monitor_;
  std::string url_;
  PhysicalPosition position_;
  PhysicalSize size_{800, 600};
  bool visible_ = true;
  bool focused_ = true;
  bool maximized_ = false;
  bool fullscreen_ = false;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

class MockApp final : public App, public std::enable_shared_from_this<MockApp> {
 public:
  explicit MockApp(AppInfo info = {"Tessaline", "0.126.5", "com.tessaline.agent"});

  void add_window(std::shared_ptr<MockWindow> window);
  std::shared_ptr<MockWindow> mock_window(std::string_view label) const;
  std::vector<EmittedEvent> emitted() const;
  int restarts() const;
  std::optional<int> exit_code() const;
  // Every notification handed over, in order, and the ids taken back.
  std::vector<Notification> notifications() const;
  std::vector<std::string> withdrawn_notifications() const;
  // Runs the tasks queued with run_on_main_thread, in order.
  void run_pending();
  // The UI loop's clock, which only advance() moves; the timers of schedule_after() follow it.
  const FakeClock& clock() const { return clock_; }
  // Moves the clock forward by `duration` and runs, on the calling thread, every timer that
  // falls due meanwhile and was not cancelled, in the order they fall due (a timer scheduled
  // by one of them runs too when it falls due within the step).
  void advance(std::chrono::milliseconds duration);
  // Timers scheduled and neither run nor cancelled.
  std::size_t pending_timers() const;
  // The workers behind submit(); a test that must know its jobs ran may shut them down.
  Workers& workers() const { return *workers_; }
  // Where data_dir() points from now on; by default the real per-user rule, which tests that
  // write there must replace with a temporary folder.
  void set_data_dir(std::filesystem::path dir);

  WindowPtr get_window(std::string_view label) const override;
  const AppInfo& info() const override { return info_; }
  Result<std::filesystem::path> data_dir() const override;
  void run_on_main_thread(std::function<void()> task) const override;
  Timer schedule_after(std::chrono::milliseconds delay, std::function<void()> task) const override;
  void submit(Lane lane, std::function<void()> job) const override { workers_->submit(lane, std::move(job)); }
  std::stop_token stop_token() const override { return workers_->stop_token(); }
  void notify(const Notification& notification) const override;
  void withdraw_notification(std::string_view id) const override;
  void restart() const override;
  void exit(int code) const override;

 protected:
  void emit_impl(std::string message) const override;

 private:
  const AppInfo info_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MockWindow>, std::less<>> windows_;
  mutable std::vector<EmittedEvent> emitted_;
  mutable std::vector<std::function<void()>> pending_;
  struct ScheduledTask {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::function<void()> task;
    Timer timer;
  };
  mutable std::vector<ScheduledTask> timers_;
  mutable std::uint64_t next_timer_ = 0;
  FakeClock clock_;
  const std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  mutable std::vector<Notification> notifications_;
  mutable std::vector<std::string> withdrawn_;
  mutable int restarts_ = 0;
  mutable std::optional<int> exit_code_;
  std::optional<std::filesystem::path> data_dir_;
};

// Records what it was asked to open; succeeds unless told to fail.
class FakeOpener final : public SystemOpener {
 public:
  Result<void> open(std::string_view target) override;
  std::vector<std::string> opened() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace tessaline::platform::mock
