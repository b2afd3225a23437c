/*
 * Implements the application handle that the runtime hands out. Calls from any thread become tasks
 * posted to the UI thread, and each task holds a shared_ptr to the app so the app outlives the
 * queue. attach supplies the GApplication and the windows once they are built. detach, at
 * teardown, clears both the application and the run handler, after which queued notification and
 * quit tasks do nothing. quit records the exit code and the restart flag, which the runtime reads
 * after the loop ends.
 */
#include "platform/gtk/native_app.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/data_dir.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/gtk/script_bridge.h"
#include "support/guard.h"

namespace tessaline::platform::gtk {

// Linear search by label: with duplicate labels the first window wins, and with no match it
// returns nullptr.
WindowPtr NativeApp::get_window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

Result<std::filesystem::path> NativeApp::data_dir() const { return application_data_dir(info_.identifier); }

void NativeApp::emit_impl(std::string message) const {
  std::string script = emit_script(message, trusted_.list());  // built here, on the caller's thread
  ui_->post([self = shared_from_this(), script = std::move(script)]() {
    for (const auto& window : self->windows_) window->evaluate_in_bridge_world(script);
  });
}

void NativeApp::run_on_main_thread(std::function<void()> task) const { ui_->post(std::move(task)); }

// A negative delay is clamped to 0. Scheduled keeps the task together with a copy of the timer, so
// the callback can see whether the timer was cancelled before it fired.
Timer NativeApp::schedule_after(std::chrono::milliseconds delay, std::function<void()> task) const {
  struct Scheduled {
    std::function<void()> task;
    Timer timer;
  };
  // The source is attached to the UI loop's context from any thread; cancelling destroys it
  // there, so a cancelled task never runs and leaves nothing queued behind.
  std::shared_ptr<GSource> source(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(delay.count(), 0))),
                                  g_source_unref);
  Timer timer([source] { g_source_destroy(source.get()); });
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        const auto& scheduled = *static_cast<Scheduled*>(data);
        if (!scheduled.timer.cancelled()) (void)guarded("a timer", scheduled.task);
        // One-shot: the source is removed after a single run, whether or not the task ran.
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Scheduled>(Scheduled{std::move(task), timer}).release(),
      [](gpointer data) { std::unique_ptr<Scheduled>(static_cast<Scheduled*>(data)); });
  // Attaching to the nullptr context means the default main context, which is the one the UI loop
  // runs.
  g_source_attach(source.get(), nullptr);
  return timer;
}

void NativeApp::notify(const Notification& notification) const {
  ui_->post([self = shared_from_this(), notification]() {
    // After detach, notifications are dropped.
    if (self->application_ == nullptr) return;
    GObjectPtr<GNotification> message = adopt(g_notification_new(notification.title.c_str()));
    if (!notification.body.empty()) g_notification_set_body(message.get(), notification.body.c_str());
    // Clicking it goes through the application's own action, which the service may invoke
    // after this process has handed the notification over and even after a restart.
    g_notification_set_default_action_and_target(message.get(), "app.open-page", "s", notification.page.c_str());
    g_application_send_notification(self->application_, notification.id.c_str(), message.get());
  });
}

void NativeApp::withdraw_notification(std::string_view id) const {
  ui_->post([self = shared_from_this(), id = std::string(id)]() {
    if (self->application_ != nullptr) g_application_withdraw_notification(self->application_, id.c_str());
  });
}

void NativeApp::restart() const {
  // restart is const but quit changes state, hence the const_pointer_cast. The same applies to
  // exit below.
  ui_->post([self = std::const_pointer_cast<NativeApp>(shared_from_this())]() { self->quit(0, true); });
}

void NativeApp::exit(int code) const {
  ui_->post([self = std::const_pointer_cast<NativeApp>(shared_from_this()), code]() { self->quit(code, false); });
}

void NativeApp::attach(GApplication* application, std::vector<std::shared_ptr<NativeWindow>> windows) {
  application_ = application;
  windows_ = std::move(windows);
}

void NativeApp::deliver(RunEvent event) {
  if (!on_run_event_) return;
  // The handler is copied first, so that it can clear or replace on_run_event_ (for example
  // through detach) without destroying itself while it runs.
  auto handler = on_run_event_;
  handler(shared_from_this(), event);
}

void NativeApp::quit(int code, bool restart) {
  // A quit arriving after detach is ignored.
  if (application_ == nullptr) return;
  exit_code_ = code;
  if (restart) restart_requested_ = true;
  deliver(RunEvent::exit_requested);
  // Checks again because the exit_requested handler may have detached the app.
  if (application_ != nullptr) g_application_quit(application_);
}

void NativeApp::detach() {
  application_ = nullptr;
  on_run_event_ = nullptr;
}

}  // namespace tessaline::platform::gtk
