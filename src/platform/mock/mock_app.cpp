/*
 * Gives tests an in-memory window and application that record requests and answer from scripted
 * state. Each window request takes the mutex, logs a text form through record(), and changes state
 * only when no failure is scripted for that method. Queries check the failure first, then answer
 * from the state. MockApp queues main-thread tasks until run_pending() and runs timers against a
 * fake clock that only advance() moves. It also records events, notifications, restarts and exit
 * codes. Handlers, tasks and timers run outside the mutex, so they can call back into the same
 * object.
 */
#include "platform/mock/mock_app.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/linux/data_dir.h"

namespace tessaline::platform::mock {

WindowRules MockWindow::dashboard_rules() { return WindowRules{TrustedOrigins({"tessaline-app://localhost"}), false}; }

MockWindow::MockWindow(std::string label, WindowRules rules) : Window(std::move(label), std::move(rules)) {}

std::vector<std::string> MockWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MockWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void MockWindow::fail(const std::string& method, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[method] = std::move(error);
}

// Copies the handler under the lock and calls it after release, so a handler that calls on_event
// or other window methods does not deadlock on the non-recursive mutex.
void MockWindow::deliver(const WindowEvent& event) {
  std::function<void(const WindowEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
}

bool MockWindow::has_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

void MockWindow::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> current) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  current_monitor_ = current;
}

bool MockWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool MockWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

// Callers must already hold the mutex; the scripted failure is found by method name, so "navigate"
// covers every URL.
Result<void> MockWindow::check(const std::string& method) const {
  if (const auto it = failures_.find(method); it != failures_.end()) return Err(it->second);
  return {};
}

// Logs the call before checking, so a failed request still appears in calls(); callers update
// their state only on success. It is const because calls_ is mutable.
Result<void> MockWindow::record(const std::string& method, std::string call) const {
  calls_.push_back(std::move(call));
  return check(method);
}

Result<void> MockWindow::show() {
  std::lock_guard lock(mutex_);
  auto r = record("show", "show");
  // On failure visible_ keeps its old value.
  if (r) visible_ = true;
  return r;
}

Result<void> MockWindow::hide() {
  std::lock_guard lock(mutex_);
  auto r = record("hide", "hide");
  if (r) visible_ = false;
  return r;
}

Result<void> MockWindow::set_focus() {
  std::lock_guard lock(mutex_);
  auto r = record("set_focus", "set_focus");
  if (r) focused_ = true;
  return r;
}

Result<void> MockWindow::navigate_impl(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto r = record("navigate", "navigate " + std::string(url));
  if (r) url_ = url;
  return r;
}

Result<std::string> MockWindow::url() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("url"); !r) return Err(r.error());
  return url_;
}

Result<std::vector<Monitor>> MockWindow::available_monitors() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("available_monitors"); !r) return Err(r.error());
  return monitors_;
}

Result<std::optional<Monitor>> MockWindow::current_monitor() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("current_monitor"); !r) return Err(r.error());
  // An index that is unset or past the end of the list reads as no current monitor, not an error.
  // Example: two monitors with current 2 give an empty result.
  if (!current_monitor_ || *current_monitor_ >= monitors_.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_[*current_monitor_]);
}

Result<std::optional<Monitor>> MockWindow::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("primary_monitor"); !r) return Err(r.error());
  // The first scripted monitor is reported as primary; an empty list gives none.
  if (monitors_.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_.front());
}

Result<double> MockWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("scale_factor"); !r) return Err(r.error());
  // The scale follows the current monitor only when its index is valid; otherwise it is 1.0.
  if (current_monitor_ && *current_monitor_ < monitors_.size()) return monitors_[*current_monitor_].scale_factor;
  return 1.0;
}

Result<PhysicalPosition> MockWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("outer_position"); !r) return Err(r.error());
  return position_;
}

Result<PhysicalSize> MockWindow::outer_size() const {
  std::lock_guard lock(mutex_);
  if (auto r = check("outer_size"); !r) return Err(r.error());
  return size_;
}

// Inner and outer geometry are the same here. Inner queries go through the "outer_position" and
// "outer_size" failure keys.
Result<PhysicalPosition> MockWindow::inner_position() const { return outer_position(); }
Result<PhysicalSize> MockWindow::inner_size() const { return outer_size(); }

Result<void> MockWindow::set_position(PhysicalPosition p) {
  std::lock_guard lock(mutex_);
  auto r = record("set_position", fmt::format("set_position {},{}", p.x, p.y));
  if (r) position_ = p;
  return r;
}

Result<void> MockWindow::set_size_impl(PhysicalSize s) {
  std::lock_guard lock(mutex_);
  auto r = record("set_size", fmt::format("set_size {}x{}", s.width, s.height));
  if (r) size_ = s;
  return r;
}

Result<void> MockWindow::set_size_impl(LogicalSize s) {
  std::lock_guard lock(mutex_);
  auto r = record("set_size", fmt::format("set_size {}x{}pt", s.width, s.height));
  // Logical points are stored as pixels by truncation, with no scale applied: 460.7x640 becomes
  // 460x640. The log entry keeps the "pt" form.
  if (r) size_ = {static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
  return r;
}

Result<void> MockWindow::set_min_size_impl(std::optional<LogicalSize> s) {
  std::lock_guard lock(mutex_);
  // Only logged; no minimum size is kept, and later set_size calls are not limited by it.
  return record("set_min_size", s ? fmt::format("set_min_size {}x{}pt", s->width, s->height) : "set_min_size none");
}

Result<void> MockWindow::center() {
  std::lock_guard lock(mutex_);
  return record("center", "center");
}

// These read state without check(), so a failure scripted for them has no effect.
Result<bool> MockWindow::is_visible() const { return visible(); }
Result<bool> MockWindow::is_focused() const { return focused(); }

Result<bool> MockWindow::is_maximized() const {
  std::lock_guard lock(mutex_);
  return maximized_;
}

Result<bool> MockWindow::is_minimized() const { return false; }

Result<bool> MockWindow::is_fullscreen() const {
  std::lock_guard lock(mutex_);
  return fullscreen_;
}

Result<Theme> MockWindow::theme() const { return Theme::light; }

Result<void> MockWindow::toggle_maximize() {
  std::lock_guard lock(mutex_);
  auto r = record("toggle_maximize", "toggle_maximize");
  // Each successful call flips the flag, so two calls return to the starting state.
  if (r) maximized_ = !maximized_;
  return r;
}

Result<void> MockWindow::set_fullscreen(bool fullscreen) {
  std::lock_guard lock(mutex_);
  auto r = record("set_fullscreen", fullscreen ? "set_fullscreen on" : "set_fullscreen off");
  if (r) fullscreen_ = fullscreen;
  return r;
}

Result<void> MockWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  return record("start_dragging", "start_dragging");
}

Result<void> MockWindow::toggle_devtools_impl() {
  std::lock_guard lock(mutex_);
  return record("toggle_devtools", "toggle_devtools");
}

void MockWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier handler; only one is kept.
  handler_ = std::move(handler);
}

MockApp::MockApp(AppInfo info) : info_(std::move(info)) {}

void MockApp::add_window(std::shared_ptr<MockWindow> window) {
  std::lock_guard lock(mutex_);
  const std::string label = window->label();
  // Keyed by label; adding a second window with the same label replaces the first.
  windows_[label] = std::move(window);
}

std::shared_ptr<MockWindow> MockApp::mock_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The std::less<> comparator lets the string_view label be looked up without building a
  // std::string.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<EmittedEvent> MockApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

int MockApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::optional<int> MockApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void MockApp::run_pending() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swaps the queue out under the lock and runs the tasks after release. A task that queues
    // another does not deadlock, and the new task waits for the next run_pending().
    tasks.swap(pending_);
  }
  for (auto& task : tasks) task();
}

Timer MockApp::schedule_after(std::chrono::milliseconds delay, std::function<void()> task) const {
  std::lock_guard lock(mutex_);
  Timer timer([] {});
  // next_timer_ breaks ties between timers due at the same instant, keeping scheduling order. The
  // stored Timer copy is what advance() and pending_timers() test for cancellation.
  timers_.push_back({clock_.now() + delay, next_timer_++, std::move(task), timer});
  return timer;
}

void MockApp::advance(std::chrono::milliseconds duration) {
  // The end point is fixed up front. A timer scheduled by a running task still runs in this call
  // if it falls due by then.
  const auto until = clock_.now() + duration;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Cancelled timers are dropped on every pass, so one cancelled by an earlier task in the
      // same step never runs.
      std::erase_if(timers_, [](const ScheduledTask& t) { return t.timer.cancelled(); });
      // Picks the earliest due time, then the lowest order. Example: A due at +100 (order 0) and B
      // due at +50 (order 1); advance(100ms) runs B at 50, then A at 100.
      const auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == timers_.end() || next->due > until) break;
      // The clock moves to the due time before the task runs, so the task sees now() equal to its
      // due time. A timer already due does not move the clock back.
      if (next->due > clock_.now()) clock_.advance(next->due - clock_.now());
      task = std::move(next->task);
      timers_.erase(next);
    }
    // Runs outside the lock so the task can schedule or cancel timers; the loop then scans the
    // list again.
    task();
  }
  // The clock ends exactly at the requested point even when no timer fell due there.
  if (until > clock_.now()) clock_.advance(until - clock_.now());
}

std::size_t MockApp::pending_timers() const {
  std::lock_guard lock(mutex_);
  // Cancelled timers can still sit in the list until the next advance(), so they are filtered out
  // here.
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const ScheduledTask& t) { return !t.timer.cancelled(); }));
}

WindowPtr MockApp::get_window(std::string_view label) const { return mock_window(label); }

Result<std::filesystem::path> MockApp::data_dir() const {
  {
    std::lock_guard lock(mutex_);
    // A directory set by set_data_dir wins. Otherwise the per-user rule for the app identifier is
    // used, computed after the lock is released.
    if (data_dir_) return *data_dir_;
  }
  return application_data_dir(info_.identifier);
}

void MockApp::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

void MockApp::emit_impl(std::string message) const {
  // The message is parsed before locking, then split into its "event" name and "payload" so tests
  // can compare them.
  const Json parsed = Json::parse(message);
  std::lock_guard lock(mutex_);
  emitted_.push_back({parsed.at("event").get<std::string>(), parsed.at("payload")});
}

void MockApp::run_on_main_thread(std::function<void()> task) const {
  std::lock_guard lock(mutex_);
  // Only queued; nothing runs until a test calls run_pending().
  pending_.push_back(std::move(task));
}

void MockApp::notify(const Notification& notification) const {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
}

void MockApp::withdraw_notification(std::string_view id) const {
  std::lock_guard lock(mutex_);
  withdrawn_.emplace_back(id);
}

std::vector<Notification> MockApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> MockApp::withdrawn_notifications() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

void MockApp::restart() const {
  std::lock_guard lock(mutex_);
  // Only counted; nothing restarts.
  ++restarts_;
}

void MockApp::exit(int code) const {
  std::lock_guard lock(mutex_);
  // Only recorded; the process keeps running, and a later call overwrites the code.
  exit_code_ = code;
}

Result<void> FakeOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  // The target is recorded before the failure check, so failed opens still appear in opened().
  if (failure_) return Err(*failure_);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeOpener::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace tessaline::platform::mock
