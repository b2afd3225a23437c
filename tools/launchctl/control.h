// The conversation between launchctl and a job's supervisor: one request per connection on the
// supervisor's socket "<label>.sock" in the state directory, one line in ("status", "stop",
// "restart", "start"), one answer back ("ok" or "error", a line feed, then free text), then the
// supervisor closes the connection.
//
// A socket that refuses connections, or no socket at all, means no supervisor: the job is not
// loaded, whatever files a crashed supervisor left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "state_dir.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessaline::launchctl {

inline std::string socket_name(std::string_view label) { return std::string(label) + ".sock"; }
inline std::string state_file_name(std::string_view label) { return std::string(label) + ".json"; }
inline std::string definition_copy_name(std::string_view label) { return std::string(label) + ".plist"; }

struct Answer {
  bool ok = false;
  std::string text;
  pid_t supervisor_pid = 0;
};

// Sends `request` to the supervisor of `label` and waits up to `timeout` for its answer.
// Empty when no supervisor listens (the job is not loaded). An error when one listens but
// does not answer in time, or is not the caller's own process.
Result<std::optional<Answer>> ask_supervisor(const StateDir& dir, std::string_view label, std::string_view request,
                                             std::chrono::milliseconds timeout);

// Removes what a supervisor leaves in the state directory for `label`; missing files are fine.
void remove_job_files(const StateDir& dir, std::string_view label);

// Waits up to `timeout` for process `pid` (not a child of the caller) to end. True when it
// has ended or no longer exists.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// A descriptor that turns readable when process `pid` ends (empty, errno set, on failure).
// glibc's own wrapper is not declared for C++ in the headers of this system.
UniqueFd open_pidfd(pid_t pid);

// Server side: the listening socket of `label`, replacing a stale socket file.
Result<UniqueFd> listen_for_requests(const StateDir& dir, std::string_view label);

}  // namespace tessaline::launchctl
