// The running application, as every module sees it. Shared: tasks and threads copy the
// AppHandle (a std::shared_ptr) and may outlive the call that gave it to them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/timer.h"
#include "platform/window.h"
#include "support/json_fwd.h"
#include "support/result.h"
#include "support/workers.h"

namespace tessaline::platform {

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// A message for the desktop's notification service, for what the user should hear of while
// the window may be hidden.
struct Notification {
  // One per kind of event: a notification with the id of one still shown replaces it, so an
  // event that repeats never stacks up copies.
  std::string id;
  std::string title;
  std::string body;
  // The dashboard page that clicking it opens ("agent", "updates"; AppSpec::on_open_page);
  // empty: clicking it only brings the window forward.
  std::string page;
};

class App {
 public:
  virtual ~App() = default;

  // The window with `label`, or null when there is none. Any thread.
  virtual WindowPtr get_window(std::string_view label) const = 0;
  virtual const AppInfo& info() const = 0;
  // $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); not created here.
  virtual Result<std::filesystem::path> data_dir() const = 0;
  // Sends `event` with `payload` to the trusted main frame of every window. The payload is
  // encoded once, here; one larger than kMaxEventPayloadBytes is refused with an error and
  // reaches no page. Any thread.
  Result<void> emit(std::string_view event, const Json& payload) const;
  // Runs `task` on the UI thread, soon and without waiting for it. Any thread.
  virtual void run_on_main_thread(std::function<void()> task) const = 0;
  // Runs `task` on the UI thread once `delay` has passed, unless the timer was cancelled
  // first or the loop has ended by then. Any thread.
  virtual Timer schedule_after(std::chrono::milliseconds delay, std::function<void()> task) const = 0;
  // Runs `job` on a worker of `lane` (support/workers.h), never on the UI thread, and returns
  // at once. Once the application quits, jobs for every lane but files are dropped unrun.
  // Any thread.
  virtual void submit(Lane lane, std::function<void()> job) const = 0;
  // Requested when the application quits: network and process waits take it and end early.
  virtual std::stop_token stop_token() const = 0;
  // Hands `notification` to the desktop's notification service, without waiting for it. Where
  // no such service runs it is dropped: a notification is a courtesy, never the only place the
  // application says something. Any thread.
  virtual void notify(const Notification& notification) const = 0;
  // Takes back the notification with `id`, if it is still shown. Any thread.
  virtual void withdraw_notification(std::string_view id) const = 0;
  // Leaves the event loop, runs the clean-up, then starts this program again as a new process
  // that becomes the running instance. The GTK backend does not return; the mock records it.
  virtual void restart() const = 0;
  // Leaves the event loop and ends the process with `code` after the clean-up.
  virtual void exit(int code) const = 0;

 protected:
  // `message` is the JSON text {"event": ..., "payload": ...}, already within the bound.
  virtual void emit_impl(std::string message) const = 0;
};

// The largest event payload, as JSON text, that reaches a page: events carry progress and
// notices, not data, and a page must not be able to make the application hold copies of
// an unbounded text.
inline constexpr std::size_t kMaxEventPayloadBytes = 1024 * 1024;

using AppHandle = std::shared_ptr<App>;

}  // namespace tessaline::platform
