// What the application remembers of the agent between two looks at launchd: which pid it saw
// appear and when, the exits it saw and when, and what the running executable said its
// version was. launchd only tells the latest exit; telling a crash loop from one crash needs
// the ones before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon_manager/launchd_print.h"
#include "support/clock.h"
#include "support/json_fwd.h"

namespace tessaline::daemon_manager {

// A run's end as the application came to know it. `seen_at` (ms since the Unix epoch) is
// empty for an exit that was already there when the application first looked: its time is
// unknown. `seen` (monotonic) is what the crash-loop window is measured with.
struct SeenExit {
  JobExit exit;
  std::optional<std::uint64_t> seen_at;
  std::optional<std::chrono::steady_clock::time_point> seen;

  bool operator==(const SeenExit&) const = default;
};

inline constexpr std::chrono::seconds kCrashLoopWindow{60};

// A failure is a non-zero exit code or any signal.
bool is_failure(const JobExit& exit);

// At least two failures seen within kCrashLoopWindow before `now`, or a failed last run while
// launchd waits to start the job again. Exits of unknown time count only as the last run.
bool is_crash_looping(const std::vector<SeenExit>& exits, const std::optional<JobExit>& last_exit, bool waiting,
                      std::chrono::steady_clock::time_point now);

// The members that follow the installation's five in check_daemon_status.
struct AgentLiveStatus {
  std::string state = "not loaded";  // "running" | "crash-looping" | "waiting" | "stopped" | "not loaded"
  std::optional<int> pid;
  int runs = 0;
  std::optional<SeenExit> last_exit;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> running_version;

  // Appends state, pid, runs, last_exit, started_at, running_version to `json`, in that order.
  void append_to(Json& json) const;
  bool operator==(const AgentLiveStatus&) const = default;
};

// Thread-safe: the status command and the watcher record into one history.
class AgentHistory {
 public:
  // Records one look at launchd and gives what it shows. `reading` empty: launchd does not
  // know the job, which also forgets every run before (a later bootstrap counts runs from 1).
  AgentLiveStatus observe(const std::optional<JobReading>& reading, const Clock& clock);
  // What the last look showed, as of now: a crash loop ends when its failures age out without
  // launchd changing. Before any look, "not loaded".
  AgentLiveStatus current(const Clock& clock) const;

  // Whether the version of `pid` is still to be asked; true once per pid, so that only one
  // caller asks.
  bool claim_version_query(int pid);
  // What the executable answered when `pid` started (empty: no answer). Ignored when the job
  // has another pid by now.
  void set_running_version(int pid, std::optional<std::string> version);

  // The application stopped watching: what appears before the next look appeared at an
  // unknown time, so it gets no time.
  void lose_sight();

 private:
  AgentLiveStatus status_at(std::chrono::steady_clock::time_point now) const;  // under mutex_

  mutable std::mutex mutex_;
  bool watching_ = false;
  std::optional<JobReading> reading_;
  std::optional<int> pid_;
  std::optional<std::uint64_t> started_at_;
  std::optional<std::string> running_version_;
  bool version_claimed_ = false;
  std::optional<int> last_exit_run_;
  std::optional<SeenExit> last_exit_;
  std::vector<SeenExit> exits_;
};

}  // namespace tessaline::daemon_manager
