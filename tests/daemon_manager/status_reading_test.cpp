// Reading launchd's `print` output, and the status rules built on what the application saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_manager/agent_history.h"
#include "daemon_manager/launchd_print.h"
#include "support/json.h"

namespace tessaline::daemon_manager {
namespace {

using namespace std::chrono_literals;

// Renders a reading as one line so that a failed comparison shows which field differs. An absent
// field prints as "-", and an exit prints as "signal N" or "code N" by its signaled flag, so
// {true, 9} gives "last=signal 9".
std::string describe(const JobReading& r) {
  std::string out = "state=" + r.state.value_or("-") + " pid=" + (r.pid ? std::to_string(*r.pid) : "-") +
                    " runs=" + (r.runs ? std::to_string(*r.runs) : "-") + " last=";
  if (!r.last_exit) return out + "-";
  return out + (r.last_exit->signaled ? "signal " : "code ") + std::to_string(r.last_exit->value);
}

// Each case gives parse_launchd_print the text of one job block and compares the whole JobReading.
// A terminating-signal line wins over an exit code of 0 in either order. Names inside nested
// blocks (endpoints, environment) are not taken for the job's own. An unreadable number leaves
// only its field unset, and text without an enclosing block gives an empty reading.
TEST(LaunchdPrint, ReadsTheJobsOwnLinesAsLaunchdPrintsThem) {
  struct Case {
    std::string name;
    std::string text;
    JobReading expected;
  };
  // Shared opening of the non-empty cases; none of its lines sets a field that the reading keeps.
  const std::string head = "gui/501/com.tessaline.agentd = {\n\tactive count = 1\n\tpath = /Users/a/x.plist\n";
  const Case cases[] = {
      {"running, never exited",
       head + "\tstate = running\n\n\tprogram = /bin/agentd\n\targuments = {\n\t\t/bin/agentd\n\t\trun\n\t}\n\n"
              "\truns = 1\n\tpid = 4242\n\tlast exit code = (never exited)\n}\n",
       {"running", 4242, 1, std::nullopt}},
      {"throttled after a crash",
       head + "\tstate = spawn scheduled\n\truns = 3\n\tlast exit code = 1\n}\n",
       {"spawn scheduled", std::nullopt, 3, JobExit{false, 1}}},
      {"ended by a signal: the signal, not a code",
       head + "\tstate = not running\n\truns = 2\n\tlast exit code = 0\n\tlast terminating signal = Killed: 9\n}\n",
       {"not running", std::nullopt, 2, JobExit{true, 9}}},
      {"signal line before the code line",
       head + "\tlast terminating signal = Terminated: 15\n\tlast exit code = 0\n\tstate = not running\n}\n",
       {"not running", std::nullopt, std::nullopt, JobExit{true, 15}}},
      {"nested blocks reuse names; only the job's own count",
       head + "\tstate = running\n\tendpoints = {\n\t\t\"com.tessaline.port\" = {\n\t\t\tport = 0x1234\n"
              "\t\t\tactive = 1\n\t\t\tstate = active\n\t\t\tpid = 1\n\t\t}\n\t}\n"
              "\tenvironment = {\n\t\truns = 99\n\t\tPATH = /usr/bin\n\t}\n\truns = 4\n\tpid = 77\n"
              "\tlast exit code = 0\n}\n",
       {"running", 77, 4, JobExit{false, 0}}},
      {"the stand-in's extra lines are ignored",
       head + "\tstate = not running\n\truns = 1\n\tlast exit code = 3\n\tlast start error = No such file\n"
              "\tsupervisor pid = 12\n}\n",
       {"not running", std::nullopt, 1, JobExit{false, 3}}},
      {"unreadable numbers stay unknown",
       head + "\tstate = running\n\tpid = 12a\n\truns = \n\tlast exit code = one\n}\n",
       {"running", std::nullopt, std::nullopt, std::nullopt}},
      {"empty output", "", {}},
      {"lines outside any block do not count", "state = running\npid = 5\n", {}},
  };
  // The message prints both readings through describe, plus the raw text, so the differing field
  // and its source line can be found.
  for (const Case& c : cases) {
    const JobReading got = parse_launchd_print(c.text);
    EXPECT_EQ(got, c.expected) << c.name << "\n got " << describe(got) << "\nwant " << describe(c.expected)
                               << "\n" << c.text;
  }
}

// Builders for the three states the history tests feed in. Only a running reading carries a pid,
// and each takes the run count and last exit as launchd would report them.
JobReading running(int pid, int runs, std::optional<JobExit> last = std::nullopt) {
  return {"running", pid, runs, last};
}
JobReading scheduled(int runs, JobExit last) { return {"spawn scheduled", std::nullopt, runs, last}; }
JobReading not_running(int runs, std::optional<JobExit> last) { return {"not running", std::nullopt, runs, last}; }

// A failing code, a clean code and a kill by signal; the cases below count kCode1 and kKilled as
// failures but not kCode0.
constexpr JobExit kCode1{false, 1};
constexpr JobExit kCode0{false, 0};
constexpr JobExit kKilled{true, 9};

// One look at launchd after `after` has passed, and the state it must give.
struct Look {
  // Added to the fake clock before the look, so times accumulate: looks after 0ms, 1s and 10s
  // happen at 0, 1 and 11 seconds.
  std::chrono::milliseconds after;
  // nullopt stands for a job that is not loaded.
  std::optional<JobReading> reading;
  std::string state;
};

// In the second case, failures are first seen at 1s and at 12s. At 22s both are within a minute,
// so the running job stays "crash-looping". At 67s the first is over 60s old, which leaves one
// failure and "running". In the third case the failures at 1s and 62s are 61s apart and never
// share a minute. In the boot-out case, the failures at 2s and 5s would be a loop if the earlier
// runs were not forgotten.
TEST(AgentHistory, TellsACrashLoopFromOneCrashOverTime) {
  struct Case {
    std::string name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"one crash, restarted, runs on",
       {{0ms, running(10, 1), "running"},
        {2s, scheduled(1, kCode1), "crash-looping"},  // failed and waiting to start again
        {10s, running(11, 2, kCode1), "running"}}},
      {"two crashes within a minute stay a loop while the new run runs",
       {{0ms, running(10, 1), "running"},
        {1s, scheduled(1, kCode1), "crash-looping"},
        {10s, running(11, 2, kCode1), "running"},
        {1s, scheduled(2, kCode1), "crash-looping"},
        {10s, running(12, 3, kCode1), "crash-looping"},
        // the first failure ages out of the window: one left
        {45s, running(12, 3, kCode1), "running"}}},
      {"failures a minute apart are no loop",
       {{0ms, running(10, 1), "running"},
        {1s, running(11, 2, kCode1), "running"},
        {61s, running(12, 3, kCode1), "running"}}},
      {"a signal counts as a failure, a clean exit does not",
       {{0ms, running(10, 1), "running"},
        {1s, running(11, 2, kKilled), "running"},
        {1s, running(12, 3, kCode0), "running"},
        {1s, running(13, 4, kKilled), "crash-looping"}}},
      {"a clean exit while not scheduled is stopped",
       {{0ms, running(10, 1), "running"}, {1s, not_running(1, kCode0), "stopped"}}},
      {"a failure found at the first look has no time but still shows a waiting loop",
       {{0ms, scheduled(5, kCode1), "crash-looping"}, {10s, running(20, 6, kCode1), "running"}}},
      {"a failed last run that is not waiting is stopped",
       {{0ms, running(10, 1), "running"}, {1s, not_running(1, kCode1), "stopped"}}},
      {"booted out forgets the runs before; loaded again counts from 1",
       {{0ms, running(10, 1), "running"},
        {1s, running(11, 2, kCode1), "running"},
        {1s, std::nullopt, "not loaded"},
        {1s, running(12, 1), "running"},
        {1s, running(13, 2, kCode1), "running"}}},
  };
  // Each case gets a fresh clock and history, so no failure carries over between cases.
  for (const Case& c : cases) {
    FakeClock clock;
    AgentHistory history;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      clock.advance(c.looks[i].after);
      const AgentLiveStatus live = history.observe(c.looks[i].reading, clock);
      EXPECT_EQ(live.state, c.looks[i].state) << c.name << ", look " << i;
    }
  }
}

// current reads the last observation against the clock without a new reading, so the crash loop
// ends on its own as the window moves. The failures are seen at 1s and 2s. At 32s both are inside
// the minute; at 62s both are older than 60s.
TEST(AgentHistory, TheLastLookAgesWithoutANewOne) {
  FakeClock clock;
  AgentHistory history;
  // Before any observe, the history reports "not loaded".
  EXPECT_EQ(history.current(clock).state, "not loaded");
  history.observe(running(10, 1), clock);
  clock.advance(1s);
  history.observe(running(11, 2, kCode1), clock);
  clock.advance(1s);
  EXPECT_EQ(history.observe(running(12, 3, kCode1), clock).state, "crash-looping");
  clock.advance(30s);
  const AgentLiveStatus still = history.current(clock);
  EXPECT_EQ(still.state, "crash-looping");
  // pid and runs still come from the last reading; current changes only the state.
  EXPECT_EQ((std::pair{still.pid, still.runs}), (std::pair{std::optional(12), 3}));
  clock.advance(30s);
  EXPECT_EQ(history.current(clock).state, "running") << "both failures are older than a minute";
  // Only a new look changes what was seen: the same reading again records no new exit.
  EXPECT_EQ(history.observe(running(12, 3, kCode1), clock).state, "running");
}

// started_at and seen_at are stamped with the fake wall clock only when the history saw the change
// appear between two looks. Something already present at the first look, or appearing while out of
// sight, gets null.
TEST(AgentHistory, StampsWhatItSawAppearAndLeavesUnknownTimesEmpty) {
  FakeClock clock;
  AgentHistory history;
  // Fake wall time in Unix epoch milliseconds, the unit the stamps use.
  const auto ms = [&] { return unix_epoch_millis(clock.wall_now()); };

  // Running before the first look: when it started is unknown.
  AgentLiveStatus live = history.observe(running(10, 1), clock);
  EXPECT_EQ(live.pid, 10);
  EXPECT_EQ(live.started_at, std::nullopt);
  EXPECT_EQ(live.last_exit, std::nullopt);

  clock.advance(3s);
  live = history.observe(scheduled(1, kCode1), clock);
  ASSERT_TRUE(live.last_exit);
  EXPECT_EQ(live.last_exit->seen_at, ms());
  EXPECT_EQ(live.pid, std::nullopt);
  EXPECT_EQ(live.runs, 1);
  // Kept so that a later reading that repeats this exit can be shown not to restamp it.
  const auto exit_seen = ms();

  clock.advance(10s);
  live = history.observe(running(11, 2, kCode1), clock);
  EXPECT_EQ(live.started_at, ms());
  ASSERT_TRUE(live.last_exit);
  EXPECT_EQ(live.last_exit->seen_at, exit_seen) << "the same exit keeps the time it was first seen";

  // The version is asked once per pid, and belongs to that pid only.
  EXPECT_TRUE(history.claim_version_query(11));
  // A second claim for the same pid fails, and a pid that is not the running one is refused.
  EXPECT_FALSE(history.claim_version_query(11));
  EXPECT_FALSE(history.claim_version_query(99));
  // The version is tied to pid 11. Once the reading shows pid 12, the version reads as null again.
  history.set_running_version(11, "1.2.3");
  EXPECT_EQ(history.observe(running(11, 2, kCode1), clock).running_version, "1.2.3");
  EXPECT_EQ(history.observe(running(12, 3, kCode1), clock).running_version, std::nullopt);

  // After a time out of sight, what appeared meanwhile has no time.
  history.lose_sight();
  clock.advance(30s);
  // Runs go from 3 to 4 and the exit is a kill, yet neither the new start nor the exit gets a
  // time.
  live = history.observe(running(13, 4, kKilled), clock);
  EXPECT_EQ(live.started_at, std::nullopt);
  ASSERT_TRUE(live.last_exit);
  EXPECT_EQ(live.last_exit->seen_at, std::nullopt);

  // Not loaded: nothing of the runs before shows.
  live = history.observe(std::nullopt, clock);
  // Not loaded resets runs to 0 and clears pid and last exit, as in the boot-out case above.
  EXPECT_EQ(live.state, "not loaded");
  EXPECT_EQ(live.runs, 0);
  EXPECT_EQ(live.pid, std::nullopt);
  EXPECT_EQ(live.last_exit, std::nullopt);
}

// append_to adds its members after any the object already holds, in the order state, pid, runs,
// last_exit, started_at, running_version. An absent value is written as null, not left out.
// last_exit holds "signal" or "code" by the signaled flag, with seen_at beside it.
TEST(AgentHistory, AppendsTheMembersInTheirOrderWithTheirShapes) {
  AgentLiveStatus live;
  live.state = "crash-looping";
  live.runs = 3;
  // The third SeenExit field, empty here, writes no member in the JSON below.
  live.last_exit = SeenExit{kKilled, 1700000000000, std::nullopt};
  Json json = Json::object();
  json["first"] = true;
  live.append_to(json);
  EXPECT_EQ(json.dump(),
            R"({"first":true,"state":"crash-looping","pid":null,"runs":3,"last_exit":{"signal":9,)"
            R"("seen_at":1700000000000},"started_at":null,"running_version":null})");
  live.last_exit = SeenExit{kCode1, std::nullopt, std::nullopt};
  live.pid = 5;
  live.started_at = 1700000001000;
  live.running_version = "2.0.0";
  Json second = Json::object();
  live.append_to(second);
  EXPECT_EQ(second.dump(),
            R"({"state":"crash-looping","pid":5,"runs":3,"last_exit":{"code":1,"seen_at":null},)"
            R"("started_at":1700000001000,"running_version":"2.0.0"})");
}

}  // namespace
}  // namespace tessaline::daemon_manager
