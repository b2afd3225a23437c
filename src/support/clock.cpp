/*
 * Supplies the process-wide real clock and the test clock behind the Clock interface. RealClock
 * hands each call straight to the standard steady and system clocks and really blocks in
 * sleep_for. FakeClock keeps its two time points, the record of sleeps and the sleep hook under
 * one mutex, so a test thread and worker threads may use it together.
 */
#include "support/clock.h"

#include <thread>
#include <utility>

namespace tessaline {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  // A function-local static: built on the first call, with thread-safe initialisation, and
  // destroyed only at process exit.
  static RealClock clock;
  return clock;
}

std::uint64_t unix_epoch_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A negative count means a time before the epoch; it is clamped to 0 instead of wrapping into a
  // huge unsigned value, so -1500 ms gives 0.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall_start)
    : monotonic_(std::chrono::hours(1000)), wall_(wall_start) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the check below, so zero and negative durations still show up in sleeps().
    sleeps_.push_back(duration);
    if (duration > std::chrono::nanoseconds::zero()) {
      monotonic_ += duration;
      // duration_cast truncates to the system clock's tick, so the wall clock can gain less than
      // the monotonic one when that tick is coarser than a nanosecond.
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
    hook = hook_;
  }
  // The hook was copied under the lock and runs after it is released, so a hook may call now(),
  // advance() or on_sleep() without deadlocking.
  if (hook) hook(duration);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mutex_);
  monotonic_ += duration;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void FakeClock::set_wall(std::chrono::system_clock::time_point time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClock::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace tessaline
