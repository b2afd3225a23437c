// What brings a window back to its home page (the dashboard) when the page it shows is lost:
// a failed load, a step the navigation rules refused after the load had begun, a web process
// that ended. Without it the window is left on an error page or a blank one, with no bridge,
// and only quitting helps.
//
// The decisions are portable and take time from a Clock; the backend reports the losses and
// carries out the answer.
#pragma once

#include <chrono>
#include <deque>

#include "support/clock.h"

namespace tessaline::platform {

enum class PageLoss {
  // The main frame's load failed where the web view would show its error page instead (no
  // connection, an unknown scheme, a network error part-way).
  load_failed,
  // The main frame's load was stopped: cancelled, replaced by another load, or refused by a
  // policy decision before it committed. The page shown before it stays, if there was one.
  load_stopped,
  // The navigation rules refused a redirect or a commit of the main frame after its load had
  // begun.
  step_refused,
  // The web process of the window ended (crashed, killed, out of memory).
  web_process_ended,
};

// The window as it is when the loss is judged (after the failure has run its course).
struct PageState {
  // The committed document is one of the window's trusted pages: what a stopped load leaves
  // in place.
  bool trusted_page_shown = false;
  // Another load of the main frame is under way (it replaced the lost one, or a recovery
  // already started it); it is judged on its own.
  bool loading = false;
  // The load that was lost was for one of the trusted pages: loading the home page again as
  // it is would most likely fail the same way.
  bool trusted_page_lost = false;
};

enum class PageRecoveryStep {
  none,               // the window still shows a page of its own; nothing to do
  load_home,          // load the home page again
  load_builtin_home,  // from now on serve the home page from the built-in files, then load it
  give_up,            // the built-in home page keeps failing too: stop reloading, leave it blank
};

// One per window. Not thread-safe: the backend calls it on the UI thread.
class PageRecovery {
 public:
  // Web process ends after which the home page is reloaded as it is, within kCrashWindow;
  // the next one switches to the built-in home page.
  static constexpr int kCrashReloads = 3;
  static constexpr std::chrono::seconds kCrashWindow{60};

  // `clock` must outlive the policy.
  explicit PageRecovery(const Clock& clock) : clock_(clock) {}

  // What to do after `loss`, in the window's `state`. Web process ends are counted against
  // the clock: up to kCrashReloads within kCrashWindow reload the home page, the next one
  // switches to the built-in home page, and once that too has ended more than kCrashReloads
  // times within kCrashWindow the policy gives up (once; `none` after that). Failed loads of
  // trusted pages are counted the same way, apart (a web process that dies during a load may
  // report both, and one death must not count twice).
  PageRecoveryStep after(PageLoss loss, const PageState& state);

  // The user asked for the window again (it is shown or the application activated). After a
  // give-up this is a fresh start: true, the counts begin again and the caller loads the home
  // page (still the built-in one); false, and nothing changes, at any other time. A window
  // that stayed empty for good would leave quitting as the only cure.
  bool retry();

  // Whether the built-in home page has been asked for (for the rest of the run).
  bool builtin_home() const { return builtin_; }

 private:
  using Times = std::deque<std::chrono::steady_clock::time_point>;
  // Records one more loss in `times`: load_home while there are at most kCrashReloads within
  // kCrashWindow, else the escalation.
  PageRecoveryStep count(Times& times);
  PageRecoveryStep escalate();

  const Clock& clock_;
  // When the web process ended, and when a trusted page failed to load, within the last
  // kCrashWindow, since the last escalation.
  Times ends_;
  Times trusted_failures_;
  bool builtin_ = false;
  bool given_up_ = false;
};

}  // namespace tessaline::platform
