// The process that stands in for launchd towards one loaded job. launchctl starts it fully
// detached (its own session, standard streams on /dev/null, no other inherited descriptor but
// the readiness pipe) and it lives until the job is booted out: it starts the job, keeps it
// alive as the definition's KeepAlive and ThrottleInterval say, and answers launchctl on its
// socket (see control.h).
//
// The supervisor's own environment is the job's (launchctl builds it), so the job is started
// with exactly that environment, its program looked up on the job's PATH, in "/", with standard
// input on /dev/null and its output appended to StandardOutPath and StandardErrorPath (files
// created 0644 under umask 022; /dev/null when one cannot be opened, a missing folder say).
//
// A stop that is asked for (bootout, kickstart -k, or SIGTERM/SIGINT to the supervisor) sends
// the job SIGTERM, waits up to kStopGrace, then sends SIGKILL; the job is not started again.
// Should the supervisor itself die, the job is sent SIGTERM by the kernel (parent-death
// signal), so that no unsupervised job stays behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tessaline::launchctl {

inline constexpr std::chrono::seconds kStopGrace{5};

struct SupervisorArgs {
  std::filesystem::path state_dir;
  std::string label;
  std::string definition_path;  // where the definition was loaded from, for print
  int ready_fd = -1;            // gets "ok\n" or "error\n<text>" once the job is set up, then closed
};

// Runs the supervisor until its job is booted out; gives the process's exit status.
int run_supervisor(const SupervisorArgs& args);

}  // namespace tessaline::launchctl
