// How a window gets its home page back after losing its page, over sequences of losses on a
// fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/page_recovery.h"
#include "support/clock.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;
using Step = PageRecoveryStep;

// The four page states the tables feed in: nothing of ours shown, a trusted page shown, another
// load under way, and a trusted page lost.
constexpr PageState kBlank{};
constexpr PageState kTrustedShown{.trusted_page_shown = true};
constexpr PageState kLoading{.loading = true};
constexpr PageState kTrustedLost{.trusted_page_lost = true};

// One loss fed to the recovery once the fake clock has moved on by after, together with the step
// it must return.
struct Event {
  std::chrono::seconds after;  // since the previous event
  PageLoss loss;
  PageState state;
  Step step;
};

struct Sequence {
  const char* name;
  std::vector<Event> events;
};

// Names a loss in failure messages; the trailing return covers a value outside the enum.
std::string describe(PageLoss loss) {
  switch (loss) {
    case PageLoss::load_failed: return "load failed";
    case PageLoss::load_stopped: return "load stopped";
    case PageLoss::step_refused: return "step refused";
    case PageLoss::web_process_ended: return "web process ended";
  }
  return "?";
}

// Stopped loads, failed loads and refused steps depend only on the page state, while web-process
// ends are counted over a sliding minute.
TEST(PageRecovery, EachLossEndsOnTheHomePage) {
  constexpr auto ended = PageLoss::web_process_ended;
  // Each sequence is one window's history, with times relative to the previous event, so a 0s
  // entry happens at the same instant.
  const Sequence sequences[] = {
      {"a stopped load leaves the trusted page it would have replaced",
       {{0s, PageLoss::load_stopped, kTrustedShown, Step::none}}},
      {"a stopped load with nothing of ours behind it", {{0s, PageLoss::load_stopped, kBlank, Step::load_home}}},
      {"a stopped load replaced by another load", {{0s, PageLoss::load_stopped, kLoading, Step::none}}},
      {"a failed load would have shown an error page, even over the dashboard",
       {{0s, PageLoss::load_failed, kBlank, Step::load_home},
        {1s, PageLoss::load_failed, kTrustedShown, Step::load_home},
        {1s, PageLoss::load_failed, kLoading, Step::none}}},
      {"a refused redirect or commit", {{0s, PageLoss::step_refused, kBlank, Step::load_home},
                                        {0s, PageLoss::step_refused, kTrustedShown, Step::load_home},
                                        {0s, PageLoss::step_refused, kLoading, Step::none}}},
      {"three ends in a minute reload, the fourth switches to the built-in pages",
       {{0s, ended, kBlank, Step::load_home},
        {10s, ended, kBlank, Step::load_home},
        {10s, ended, kBlank, Step::load_home},
        {10s, ended, kBlank, Step::load_builtin_home}}},
      {"ends spread over more than a minute keep reloading",
       {{0s, ended, kBlank, Step::load_home},
        {30s, ended, kBlank, Step::load_home},
        {29s, ended, kBlank, Step::load_home},
        {1s, ended, kBlank, Step::load_home},  // the first one is 60 s old now
        {1s, ended, kBlank, Step::load_builtin_home}}},
      {"the built-in pages get their own three reloads, then the window is given up once",
       {{0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_builtin_home},
        {1s, ended, kBlank, Step::load_home},
        {1s, ended, kBlank, Step::load_home},
        {1s, ended, kBlank, Step::load_home},
        {1s, ended, kBlank, Step::give_up},
        {1s, ended, kBlank, Step::none},
        {120s, PageLoss::load_failed, kBlank, Step::none}}},
      {"after the switch, ends a minute apart reload for good",
       {{0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_builtin_home},
        {60s, ended, kBlank, Step::load_home},
        {60s, ended, kBlank, Step::load_home},
        {60s, ended, kBlank, Step::load_home},
        {60s, ended, kBlank, Step::load_home}}},
      {"other losses do not count towards the web process's ends",
       {{0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, PageLoss::load_failed, kBlank, Step::load_home},
        {0s, PageLoss::step_refused, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {0s, ended, kBlank, Step::load_builtin_home}}},
      {"failed loads of trusted pages count like ends, on their own",
       {{0s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {0s, ended, kBlank, Step::load_home},  // one death reported both ways
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {0s, ended, kBlank, Step::load_home},
        {1s, PageLoss::load_failed, kBlank, Step::load_home},  // another site's failure is no count
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_builtin_home},
        {0s, ended, kBlank, Step::load_home},  // the escalation started both counts afresh
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {1s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {1s, PageLoss::load_failed, kTrustedLost, Step::give_up}}},
      {"failed loads of trusted pages a minute apart keep reloading",
       {{0s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {60s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {60s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {60s, PageLoss::load_failed, kTrustedLost, Step::load_home},
        {60s, PageLoss::load_failed, kTrustedLost, Step::load_home}}},
      {"a stopped load of a trusted page is no failure of it",
       {{0s, PageLoss::load_stopped, PageState{.trusted_page_lost = true}, Step::load_home},
        {0s, PageLoss::load_stopped, PageState{.trusted_page_lost = true}, Step::load_home}}},
  };
  // Every sequence starts from a fresh clock and a fresh recovery, so no count or built-in switch
  // carries from one sequence to the next.
  for (const auto& sequence : sequences) {
    FakeClock clock;
    PageRecovery recovery(clock);
    int index = 0;
    for (const auto& event : sequence.events) {
      clock.advance(event.after);
      // Worked case from the spread sequence: ends at 0, 30, 59, 60 and 61 s. At 60 s the first
      // end is a minute old and drops out, leaving three in the window and still a reload. At 61 s
      // four fall within the minute, which escalates.
      EXPECT_EQ(recovery.after(event.loss, event.state), event.step)
          << sequence.name << ", event " << index << " (" << describe(event.loss) << ")";
      ++index;
    }
  }
}

// The built-in home is a one-way switch: once the escalation sets it, later reloads keep pointing
// at it even after the counted ends have aged out.
TEST(PageRecovery, TheBuiltInPagesStayForTheRestOfTheRun) {
  FakeClock clock;
  PageRecovery recovery(clock);
  // kCrashReloads ends in a row each get a plain reload; the next one escalates.
  for (int i = 0; i < PageRecovery::kCrashReloads; ++i) {
    ASSERT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::load_home) << i;
  }
  EXPECT_FALSE(recovery.builtin_home());
  ASSERT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::load_builtin_home);
  EXPECT_TRUE(recovery.builtin_home());
  // After an hour no earlier end is inside the minute, so the next end counts as a first one and
  // only reloads.
  clock.advance(1h);
  EXPECT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::load_home);
  EXPECT_TRUE(recovery.builtin_home());
}

// Once a window is given up, later losses return none until retry is called.
TEST(PageRecovery, AWindowGivenUpIsTriedAgainWhenTheUserAsksForIt) {
  FakeClock clock;
  PageRecovery recovery(clock);
  // With nothing given up, retry has nothing to restart and returns false.
  EXPECT_FALSE(recovery.retry()) << "nothing was given up";
  // Each round is kCrashReloads reloads plus one extra end. The first extra end switches to the
  // built-in pages and the second gives up.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < PageRecovery::kCrashReloads; ++i) (void)recovery.after(PageLoss::web_process_ended, kBlank);
    (void)recovery.after(PageLoss::web_process_ended, kBlank);
  }
  ASSERT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::none) << "given up";

  // retry grants exactly one fresh start per give-up; a second call fails until the window is
  // given up again.
  ASSERT_TRUE(recovery.retry());
  EXPECT_FALSE(recovery.retry()) << "one fresh start per give-up";
  // The fresh start keeps the built-in home, so the next burst of ends goes straight to give_up
  // without a second escalation.
  EXPECT_TRUE(recovery.builtin_home());
  for (int i = 0; i < PageRecovery::kCrashReloads; ++i) {
    EXPECT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::load_home) << i;
  }
  EXPECT_EQ(recovery.after(PageLoss::web_process_ended, kBlank), Step::give_up);
}

}  // namespace
}  // namespace tessaline::platform
