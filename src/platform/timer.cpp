/*
 * Copies of a timer share one state, whose atomic flag lets cancel() take the backend's entry back
 * at most once.
 */
#include "platform/timer.h"

namespace tessaline::platform {

Timer::Timer(std::function<void()> remove) : state_(std::make_shared<State>()) { state_->remove = std::move(remove); }

void Timer::cancel() const {
  // exchange lets only the first cancel, from any copy or thread, run remove; later calls return
  // here.
  if (!state_ || state_->cancelled.exchange(true)) return;
  if (state_->remove) state_->remove();
}

bool Timer::cancelled() const { return state_ && state_->cancelled.load(); }

}  // namespace tessaline::platform
