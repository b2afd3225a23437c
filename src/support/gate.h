// A gate that opens once and stays open: threads wait at it, with a bound, until some event has
// happened. Thread-safe; open() may be called any number of times from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaline {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // Blocks until the gate is open or `bound` has passed; true when it is open.
  bool wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace tessaline
