// The App of the seam on GTK: windows by label, identity, data directory, events to pages,
// work for the UI thread, exit and restart. Shared: the shell copies the handle into tasks
// and threads, and a copy may outlive the runtime; after the loop has ended, emit, exit and
// restart do nothing and windows answer every call with an error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <gtk/gtk.h>

#include "platform/app.h"
#include "platform/gtk/native_window.h"
#include "platform/gtk/ui_thread.h"
#include "platform/runtime.h"
#include "support/workers.h"

namespace tessaline::platform::gtk {

class NativeApp final : public App, public std::enable_shared_from_this<NativeApp> {
 public:
  NativeApp(AppInfo info, TrustedOrigins trusted, std::shared_ptr<UiThread> ui, std::shared_ptr<Workers> workers)
      : info_(std::move(info)), trusted_(std::move(trusted)), ui_(std::move(ui)), workers_(std::move(workers)) {}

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

  // For the runtime, UI thread only. `windows` and `application` are set once, before the
  // handle is given out; `clear()` drops the application at teardown.
  void attach(GApplication* application, std::vector<std::shared_ptr<NativeWindow>> windows);
  void set_run_handler(std::function<void(const AppHandle&, RunEvent)> handler) { on_run_event_ = std::move(handler); }
  void deliver(RunEvent event);
  void detach();
  const std::vector<std::shared_ptr<NativeWindow>>& windows() const { return windows_; }
  int exit_code() const { return exit_code_.load(); }
  bool restart_requested() const { return restart_requested_.load(); }
  // Ends the loop with `code` (UI thread): delivers RunEvent::exit_requested, then quits.
  void quit(int code, bool restart);

 protected:
  void emit_impl(std::string message) const override;

 private:
  const AppInfo info_;
  const TrustedOrigins trusted_;  // the documents events may reach
  const std::shared_ptr<UiThread> ui_;
  const std::shared_ptr<Workers> workers_;  // stopped by the runtime once the loop has ended
  std::vector<std::shared_ptr<NativeWindow>> windows_;  // fixed after attach(): read by any thread
  GApplication* application_ = nullptr;                 // UI thread; null once detached
  std::function<void(const AppHandle&, RunEvent)> on_run_event_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
};

}  // namespace tessaline::platform::gtk
