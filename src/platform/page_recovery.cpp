#include "platform/page_recovery.h"

namespace tessaline::platform {

PageRecoveryStep PageRecovery::after(PageLoss loss, const PageState& state) {
  if (given_up_) return PageRecoveryStep::none;
  switch (loss) {
    case PageLoss::load_stopped:
      // A stopped provisional load leaves the page it would have replaced; a load that took
      // its place is judged when it ends.
      if (state.loading || state.trusted_page_shown) return PageRecoveryStep::none;
      return PageRecoveryStep::load_home;
    case PageLoss::load_failed:
      if (state.loading) return PageRecoveryStep::none;
      // The error page would have replaced whatever was shown: the home page comes back even
      // when the failed load left the old document, so that every failure ends the same way.
      return state.trusted_page_lost ? count(trusted_failures_) : PageRecoveryStep::load_home;
    case PageLoss::step_refused:
      return state.loading ? PageRecoveryStep::none : PageRecoveryStep::load_home;
    case PageLoss::web_process_ended:
      return count(ends_);
  }
  return PageRecoveryStep::none;
}

bool PageRecovery::retry() {
  if (!given_up_) return false;
  given_up_ = false;
  ends_.clear();
  trusted_failures_.clear();
  return true;
}

PageRecoveryStep PageRecovery::count(Times& times) {
  const auto now = clock_.now();
  while (!times.empty() && now - times.front() >= kCrashWindow) times.pop_front();
  times.push_back(now);
  if (static_cast<int>(times.size()) <= kCrashReloads) return PageRecoveryStep::load_home;
  return escalate();
}

PageRecoveryStep PageRecovery::escalate() {
  ends_.clear();
  trusted_failures_.clear();
  if (!builtin_) {
    builtin_ = true;
    return PageRecoveryStep::load_builtin_home;
  }
  given_up_ = true;
  return PageRecoveryStep::give_up;
}

}  // namespace tessaline::platform
