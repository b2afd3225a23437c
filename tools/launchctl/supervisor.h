// The process that stands in for launchd towards one loaded job. launchctl starts it fully
// detached (its own session, standard streams on /dev/null, no other inherited descriptor but
// the readiness pipe) and it lives until the job is booted out: it starts the job, keeps it
// alive as the definition's KeepAlive and ThrottleInterval say, and answers launchctl on its
// socket (see control.h).
//
// The supervisor's own environment is the job's (launchctl builds it), so the job is started
// with exactly that environment, its program looked up on the job's PATH, in "/", with standard
// input on /dev/null and its output, through a pipe, appended to StandardOutPath and
// StandardErrorPath (files created 0600, as a job's output is its owner's business; an existing
// file keeps its mode; /dev/null when a path is not given). The supervisor writes the files and
// rotates them past a cap (see log_rotation.h), so no file outgrows it however fast the job
// writes.
//
// A stop that is asked for (bootout, kickstart -k, or SIGTERM/SIGINT to the supervisor) sends
// the job SIGTERM, waits up to kStopGrace, then sends SIGKILL; the job is not started again.
//
// Should the supervisor itself die, the job is sent SIGTERM by the kernel (parent-death
// signal), so that no unsupervised job stays behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "log_rotation.h"

namespace tessaline::launchctl {

inline constexpr std::chrono::seconds kStopGrace{5};

// Tests only: TESSALINE_LAUNCHCTL_TEST_MS_PER_SECOND=<1..1000> in launchctl's environment makes
// each second of a job's ThrottleInterval and of kStopGrace last that many milliseconds in the
// supervisors it starts, so that the waits they check take a fraction of the time. Unset, or
// any other value, leaves a second a second.
inline constexpr const char* kTimeScaleVariable = "TESSALINE_LAUNCHCTL_TEST_MS_PER_SECOND";
// The variable's value as the length of a second.
std::chrono::milliseconds second_length(const char* value);

struct SupervisorArgs {
  std::filesystem::path state_dir;
  std::string label;
  std::string definition_path;  // where the definition was loaded from, for print
  int ready_fd = -1;            // gets "ok\n" or "error\n<text>" once the job is set up, then closed
  // How long one second of ThrottleInterval and of the stop grace lasts (see second_length).
  std::chrono::milliseconds second{1000};
  // When the job's output files are rotated, and how many old ones are kept.
  LogRotation logs;
};

// Runs the supervisor until its job is booted out; gives the process's exit status.
int run_supervisor(const SupervisorArgs& args);

}  // namespace tessaline::launchctl
