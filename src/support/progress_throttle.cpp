/*
 * Spaces ordinary progress reports by a fixed interval measured from the last report of either
 * kind.
 */
#include "support/progress_throttle.h"

#include <algorithm>

namespace tessaline {
namespace {

std::chrono::nanoseconds spacing(unsigned per_second, unsigned forced) {
  const unsigned ordinary = per_second > forced ? per_second - forced : 1;
  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  // Rounds up: 20 per second with 1 forced leaves 19, so (10^9 + 18) / 19 = 52,631,579 ns. Forced
  // at or above per_second leaves 1, a whole second.
  return (second + std::chrono::nanoseconds(ordinary - 1)) / ordinary;
}

}  // namespace

// max() turns a zero rate into 1.
ProgressThrottle::ProgressThrottle(const Clock& clock, unsigned per_second, unsigned forced)
    : clock_(clock), interval_(spacing(std::max(per_second, 1u), forced)) {}

bool ProgressThrottle::admit() {
  const auto now = clock_.now();
  if (last_sent_ && now - *last_sent_ < interval_) return false;
  last_sent_ = now;
  return true;
}

void ProgressThrottle::force() { last_sent_ = clock_.now(); }

}  // namespace tessaline
