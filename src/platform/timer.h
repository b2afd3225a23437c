// A task the UI loop runs once a delay has passed, and the handle that takes it back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace tessaline::platform {

// Copies share one scheduled task. Dropping every copy leaves the task scheduled; cancel() is
// what takes it back. Any thread.
class Timer {
 public:
  Timer() = default;
  // `remove` takes the backend's scheduled entry away (called at most once, by cancel()).
  explicit Timer(std::function<void()> remove);

  // The task will not run unless it has already started; a no-op on an empty timer.
  void cancel() const;
  // Whether cancel() was called on any copy. For the backend, checked on the UI thread right
  // before the task runs.
  bool cancelled() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::function<void()> remove;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessaline::platform
