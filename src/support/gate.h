// A gate that opens once and stays open: threads wait at it, with a bound, until some event has
// happened. Thread-safe; open() may be called any number of times from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tessaline {

class Gate {
 public:
  // Cheap once open: callers on a hot path (every answered command) may call it each time.
  void open() {
    if (open_.load(std::memory_order_acquire)) return;
    {
      std::lock_guard lock(mutex_);
      open_.store(true, std::memory_order_release);
    }
    opened_.notify_all();
  }

  // Blocks until the gate is open, `bound` has passed or `stop` is requested; true when it is
  // open.
  bool wait_for(std::chrono::milliseconds bound, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, stop, bound, [this] { return open_.load(std::memory_order_relaxed); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any opened_;
  std::atomic<bool> open_{false};
};

}  // namespace tessaline
