// The one way from any thread to the UI thread (the thread that built the runtime and runs
// the GLib main loop).
//
// post() queues a task without waiting; run_sync() queues it and waits for its result. After
// close() (the loop has ended) queued and new tasks are dropped without running, and every
// run_sync() caller that was waiting for one of them gets an error instead of waiting forever.
// A call made on the UI thread runs directly.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "support/result.h"

namespace tessaline::platform::gtk {

class UiThread : public std::enable_shared_from_this<UiThread> {
 public:
  // Binds to the calling thread and GLib's default main context.
  static std::shared_ptr<UiThread> create_here();

  bool is_current() const { return std::this_thread::get_id() == id_; }

  // Queues `task` to run on the UI thread from a later main-loop iteration, even when called
  // on the UI thread. Any thread.
  void post(std::function<void()> task);

  // Runs `work` on the UI thread and gives its result; directly when already there. Fails
  // with "the application has ended" when the loop is gone before the work could run.
  template <class T>
  Result<T> run_sync(const std::function<Result<T>()>& work);

  // Drops every queued task and refuses new ones. UI thread, after the loop has ended.
  void close();

 private:
  explicit UiThread(std::thread::id id) : id_(id) {}
  static int drain(void* self);  // a GSourceFunc

  std::thread::id id_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// A reference to a WebKit object whose last release happens on the UI thread, whichever
// thread drops the last copy (WebKit objects are not thread-safe). Dropped after the loop
// has ended, the reference is leaked rather than released on the wrong thread.
template <class T>
std::shared_ptr<T> ui_bound(T* object, void (*release)(T*), const std::shared_ptr<UiThread>& ui) {
  return std::shared_ptr<T>(object, [release, ui](T* p) {
    if (ui->is_current()) {
      release(p);
    } else {
      ui->post([release, p]() { release(p); });
    }
  });
}

namespace detail {
// Completion of one run_sync call. The task holds the only Sender; when the task is destroyed
// without having run (loop ended), the Sender's destructor marks the call abandoned.
template <class T>
struct SyncState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> result;
  bool finished = false;
};

template <class T>
class SyncSender {
 public:
  explicit SyncSender(std::shared_ptr<SyncState<T>> state) : state_(std::move(state)) {}
  SyncSender(SyncSender&&) noexcept = default;
  SyncSender& operator=(SyncSender&&) = delete;
  SyncSender(const SyncSender&) = delete;
  ~SyncSender() {
    if (state_) finish(std::nullopt);
  }
  void finish(std::optional<Result<T>> result) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->result = std::move(result);
      state_->finished = true;
    }
    state_->done.notify_all();
  }

 private:
  std::shared_ptr<SyncState<T>> state_;
};
}  // namespace detail

template <class T>
Result<T> UiThread::run_sync(const std::function<Result<T>()>& work) {
  if (is_current()) return work();
  auto state = std::make_shared<detail::SyncState<T>>();
  // std::function needs a copyable callable: the move-only sender travels in a shared_ptr.
  // The task holds the only reference: dropping the task unrun is what wakes us.
  post([sender = std::make_shared<detail::SyncSender<T>>(state), &work]() { sender->finish(work()); });
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->finished; });
  if (!state->result) return Err("the application has ended");
  return std::move(*state->result);
}

}  // namespace tessaline::platform::gtk
