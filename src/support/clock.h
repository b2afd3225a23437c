// The one door to time. Code that waits (debounced saves, retries with pauses) or stamps
// something with the date asks a Clock it was handed, so that its tests swap in a FakeClock
// and run without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tessaline {

// Implementations are safe to call from any thread at once.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines: never goes back, says nothing about the date.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // The date and time, which the user or time synchronisation may move either way.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocks the calling thread for at least `duration`; zero or less returns at once.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The machine's clocks; the object lives until the process ends.
Clock& system_clock();

// Whole milliseconds since the Unix epoch, rounded down; 0 for any time before the epoch.
std::uint64_t unix_epoch_millis(std::chrono::system_clock::time_point time);

// A clock for tests: time moves only when the test moves it or someone sleeps. Any thread.
class FakeClock final : public Clock {
 public:
  // 2023-11-14T22:13:20Z, a date far from the epoch and from the limits of the types.
  static constexpr std::chrono::system_clock::time_point kDefaultWallStart{std::chrono::seconds(1'700'000'000)};

  // The monotonic clock starts at an arbitrary point well above zero, as a real one does.
  explicit FakeClock(std::chrono::system_clock::time_point wall_start = kDefaultWallStart);

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

  // Returns without waiting: records `duration`, moves both clocks forward by it (not at all
  // when it is zero or less), then calls the sleep hook, if any, on the sleeping thread with
  // no lock held.
  void sleep_for(std::chrono::nanoseconds duration) override;

  // Moves both clocks forward by `duration`; zero or less changes nothing.
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock alone, as a user or time synchronisation would: forward, back, or
  // before the epoch. The monotonic clock stays where it is.
  void set_wall(std::chrono::system_clock::time_point time);

  // Every duration passed to sleep_for so far, in the order the calls took the lock.
  std::vector<std::chrono::nanoseconds> sleeps() const;

  // Runs at the end of every sleep_for, with the requested duration: lets a test make
  // something happen "during" a sleep, or hold the sleeper until the test lets it go.
  // An empty function removes the hook.
  void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::system_clock::time_point wall_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace tessaline
