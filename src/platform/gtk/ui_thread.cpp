#include "platform/gtk/ui_thread.h"

#include "support/guard.h"

#include <glib.h>

namespace tessaline::platform::gtk {

std::shared_ptr<UiThread> UiThread::create_here() {
  return std::shared_ptr<UiThread>(new UiThread(std::this_thread::get_id()));
}

void UiThread::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `task` is destroyed unrun when it leaves this scope
    queue_.push_back(std::move(task));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) {
    // An idle source rather than g_main_context_invoke: invoke would run the task at once when
    // called on the UI thread, and post() promises "later".
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source keeps the dispatcher alive until it has run (or the context is destroyed).
    auto keep = std::make_unique<std::shared_ptr<UiThread>>(shared_from_this());
    g_source_set_callback(source, &UiThread::drain, keep.release(), [](gpointer p) {
      std::unique_ptr<std::shared_ptr<UiThread>> owned(static_cast<std::shared_ptr<UiThread>*>(p));
    });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

int UiThread::drain(void* data) {
  UiThread& self = **static_cast<std::shared_ptr<UiThread>*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(self.mutex_);
    tasks.swap(self.queue_);
    self.scheduled_ = false;
  }
  for (auto& task : tasks) (void)guarded("a task on the UI thread", task);
  return G_SOURCE_REMOVE;
}

void UiThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroying the tasks here, outside the lock, wakes their run_sync callers.
}

}  // namespace tessaline::platform::gtk
