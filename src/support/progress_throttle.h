// Which progress reports of one long task go out. A download hands over thousands of pieces a
// second; a report for each would flood the page (one event, one JSON text and one trip to
// the UI thread each) and slow everything the page does meanwhile. The throttle keeps the
// reports to a rate a person can follow, and never drops the first or the last.
//
// Two kinds of report:
//   ordinary  the count so far: admit() says whether this one goes out;
//   forced    the first count that must be seen (the final count, a change of stage): the
//             caller sends it whatever admit() would say and tells force().
// Ordinary reports are spaced at least interval() apart, counted from the last report of
// either kind, and the interval leaves room for `forced` reports sent in a burst at the end:
// as long as the forced reports are no more than that, no half-open window of one second
// holds more than `per_second` reports.
//
// Not thread-safe: one task's thread uses an instance (the clock may be shared).
#pragma once

#include <chrono>
#include <optional>

#include "support/clock.h"

namespace tessaline {

class ProgressThrottle {
 public:
  // The rate the page's events are kept to.
  static constexpr unsigned kPerSecond = 20;

  // `clock` must outlive the throttle. `forced` must be smaller than `per_second`; a larger
  // value is taken as per_second - 1.
  explicit ProgressThrottle(const Clock& clock, unsigned per_second = kPerSecond, unsigned forced = 1);

  // Whether an ordinary report should go out now: true for the first report of all, then
  // once interval() has passed since the last report that went out. True counts as sent.
  bool admit();
  // Records a report that goes out whatever the time.
  void force();

  // 1 s / (per_second - forced), rounded up, so that the window never fits one report more.
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace tessaline
