#include "support/progress_throttle.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The most reports in any half-open window [t, t + 1 s) of `times` (sorted).
std::size_t busiest_second(const std::vector<TimePoint>& times) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
    while (last < times.size() && times[last] - times[first] < seconds(1)) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

TEST(ProgressThrottle, FirstAlwaysThenOnePerIntervalCountedFromTheLastReport) {
  FakeClock clock;
  ProgressThrottle throttle(clock, 20, 0);
  EXPECT_EQ(throttle.interval(), milliseconds(50));
  EXPECT_TRUE(throttle.admit()) << "the first report";
  EXPECT_FALSE(throttle.admit()) << "at once after it";
  clock.advance(milliseconds(49));
  EXPECT_FALSE(throttle.admit()) << "1 ms early";
  clock.advance(milliseconds(1));
  EXPECT_TRUE(throttle.admit()) << "after exactly one interval";
  // Refused reports do not move the mark: the next goes one interval after the last sent one.
  clock.advance(milliseconds(30));
  EXPECT_FALSE(throttle.admit());
  clock.advance(milliseconds(20));
  EXPECT_TRUE(throttle.admit());
  // A forced report counts as the last one sent.
  clock.advance(milliseconds(40));
  throttle.force();
  clock.advance(milliseconds(40));
  EXPECT_FALSE(throttle.admit()) << "40 ms after a forced report";
  clock.advance(milliseconds(10));
  EXPECT_TRUE(throttle.admit());
}

TEST(ProgressThrottle, ForcedFirstReportStartsTheSpacing) {
  FakeClock clock;
  ProgressThrottle throttle(clock);
  throttle.force();
  EXPECT_FALSE(throttle.admit()) << "a forced first report is the first";
  clock.advance(throttle.interval());
  EXPECT_TRUE(throttle.admit());
}

TEST(ProgressThrottle, IntervalLeavesRoomForTheForcedReports) {
  struct Case {
    unsigned per_second;
    unsigned forced;
    nanoseconds interval;
  };
  const Case cases[] = {
      {20, 0, milliseconds(50)},
      {20, 1, nanoseconds(52'631'579)},  // 1 s / 19, rounded up: 19 of them never fit in a second
      {20, 4, nanoseconds(62'500'000)},
      {1, 0, seconds(1)},
      {3, 5, seconds(1)},  // more forced reports than the rate: one ordinary report a second
      {0, 0, seconds(1)},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    EXPECT_EQ(ProgressThrottle(clock, c.per_second, c.forced).interval(), c.interval)
        << c.per_second << " a second, " << c.forced << " forced";
  }
}

// A transfer simulated on a fake clock: pieces arrive at random gaps, each offered to admit();
// then the forced reports of the end go out in a burst. Whatever the gaps, no second holds
// more than the rate, the first piece is reported, and ordinary reports keep coming (at least
// one per interval plus the largest gap).
TEST(ProgressThrottle, NoSecondHoldsMoreThanTheRateWithTheForcedBurstAtTheEnd) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    unsigned forced;
    nanoseconds max_gap;  // pieces arrive 0 to this far apart
    int pieces;
  };
  const Case cases[] = {
      {"fast download, one forced", 1, microseconds(200), 100'000},
      {"fast download, four forced", 4, microseconds(200), 100'000},
      {"pieces about one interval apart", 1, milliseconds(110), 300},
      {"slow line", 4, milliseconds(300), 100},
  };
  std::mt19937 engine(7);
  for (const auto& c : cases) {
    FakeClock clock;
    ProgressThrottle throttle(clock, 20, c.forced);
    std::uniform_int_distribution<long long> gap(0, c.max_gap.count());
    std::vector<TimePoint> sent;
    const TimePoint start = clock.now();
    for (int piece = 0; piece < c.pieces; ++piece) {
      if (piece > 0) clock.advance(nanoseconds(gap(engine)));
      if (throttle.admit()) {
        // Reports are never closer than the interval, whatever the gap before them.
        if (!sent.empty()) {
          ASSERT_GE(clock.now() - sent.back(), throttle.interval()) << c.name;
        }
        sent.push_back(clock.now());
      }
    }
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.front(), start) << c.name << ": the first piece is reported";
    const TimePoint end = clock.now();
    const std::size_t ordinary = sent.size();
    for (unsigned i = 0; i < c.forced; ++i) {
      throttle.force();
      sent.push_back(clock.now());
    }
    EXPECT_LE(busiest_second(sent), 20u) << c.name << ": " << sent.size() << " reports";
    // Not starved either: a report at least every interval plus the largest gap.
    const auto longest = std::chrono::duration_cast<nanoseconds>(throttle.interval() + c.max_gap);
    EXPECT_GE(static_cast<long long>(ordinary), (end - start) / longest) << c.name;
  }
}

}  // namespace
}  // namespace tessaline
