#include "support/clock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(UnixEpochMillis, RoundsDownAndNeverGoesBelowZero) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"the epoch", system_clock::time_point{}, 0},
      {"just under 2 ms", system_clock::time_point{nanoseconds(1'999'999)}, 1},
      {"a date", system_clock::time_point{nanoseconds(1'700'000'000'123'456'789)}, 1'700'000'000'123},
      {"1 ns before the epoch", system_clock::time_point{nanoseconds(-1)}, 0},
      {"a day before the epoch", system_clock::time_point{-std::chrono::hours(24)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_epoch_millis(c.time), c.expected) << c.name;
}

TEST(FakeClock, SleepAndAdvanceMoveBothClocksSetWallOnlyTheDate) {
  FakeClock clock;
  const auto mono0 = clock.now();
  EXPECT_EQ(clock.wall_now(), FakeClock::kDefaultWallStart);

  clock.sleep_for(milliseconds(300));
  clock.sleep_for(nanoseconds(0));
  clock.sleep_for(milliseconds(-5));  // recorded, but time never runs back
  EXPECT_EQ(clock.now() - mono0, milliseconds(300));
  EXPECT_EQ(clock.wall_now() - FakeClock::kDefaultWallStart, milliseconds(300));
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{milliseconds(300), nanoseconds(0), milliseconds(-5)}));

  clock.advance(seconds(2));
  clock.advance(seconds(-1));
  EXPECT_EQ(clock.now() - mono0, milliseconds(2300));
  EXPECT_EQ(clock.wall_now() - FakeClock::kDefaultWallStart, milliseconds(2300));

  // The user sets the date back: the wall clock follows, monotonic time does not.
  clock.set_wall(system_clock::time_point{-seconds(1)});
  EXPECT_EQ(clock.wall_now(), system_clock::time_point{-seconds(1)});
  EXPECT_EQ(clock.now() - mono0, milliseconds(2300));
  EXPECT_EQ(clock.sleeps().size(), 3u);  // advance() is not a sleep
}

// The hook runs on the sleeping thread with no lock held: a test can hold a sleeper, use the
// clock meanwhile (a held lock would deadlock here), then let the sleeper go.
TEST(FakeClock, SleepHookCanHoldTheSleeperWhileTheClockIsUsed) {
  FakeClock clock;
  const auto mono0 = clock.now();
  std::promise<std::thread::id> asleep;
  std::promise<void> wake;
  auto wake_signal = wake.get_future().share();
  clock.on_sleep([&](nanoseconds duration) {
    EXPECT_EQ(duration, milliseconds(300));
    EXPECT_EQ(clock.now() - mono0, milliseconds(300));  // time has moved when the hook runs
    asleep.set_value(std::this_thread::get_id());
    wake_signal.wait();
  });
  std::thread sleeper([&] { clock.sleep_for(milliseconds(300)); });
  const std::thread::id hook_thread = asleep.get_future().get();
  EXPECT_EQ(hook_thread, sleeper.get_id());
  clock.advance(seconds(1));
  EXPECT_EQ(clock.now() - mono0, milliseconds(1300));
  clock.on_sleep({});
  wake.set_value();
  sleeper.join();
  clock.sleep_for(milliseconds(1));  // no hook any more
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{milliseconds(300), milliseconds(1)}));
}

}  // namespace
}  // namespace tessaline
