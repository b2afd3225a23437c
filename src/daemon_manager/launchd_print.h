// Reading what `launchctl print gui/<uid>/<label>` says about one job, in launchd's own words,
// so that the same reader serves launchd itself and the Linux stand-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::daemon_manager {

// How a run of the job ended: an exit code, or the number of the signal that ended it.
struct JobExit {
  bool signaled = false;
  int value = 0;

  bool operator==(const JobExit&) const = default;
};

// The members of the job's own block that matter here; what is missing or unreadable stays
// empty. Only the top level of the block counts: launchd prints nested blocks (endpoints,
// environment, sockets) whose lines reuse names such as "state".
struct JobReading {
  std::optional<std::string> state;  // "running", "spawn scheduled", "not running", "waiting", ...
  std::optional<int> pid;
  std::optional<int> runs;
  std::optional<JobExit> last_exit;  // empty also for "(never exited)"

  bool operator==(const JobReading&) const = default;
};

// Pure; any thread. Takes `last terminating signal = <name>: <n>` over `last exit code = <n>`
// when both are there (launchd prints the signal for a run that a signal ended).
JobReading parse_launchd_print(std::string_view text);

}  // namespace tessaline::daemon_manager
