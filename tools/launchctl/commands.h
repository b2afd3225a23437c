// The command line of the stand-in: the subcommands the application and a LaunchAgent
// definition ask of launchd, for the calling user's own gui/<uid> domain only.
//
//   print gui/<uid>/<label>              state of a loaded job; 113 when not loaded. Its lines
//                                        carry launchd's names: "state = running", "spawn
//                                        scheduled" (throttled before the next start) or "not
//                                        running"; "pid = N" while running; "runs = N"; "last
//                                        exit code = N" or "(never exited)", or "last
//                                        terminating signal = Killed: 9" for a signal
//   bootstrap gui/<uid> <plist>...       loads and (RunAtLoad) starts jobs; 5 when loaded already
//   bootout gui/<uid>/<label>            stops and unloads; 3 when not loaded
//   bootout gui/<uid> <plist>...         the same, for the labels those definitions name
//   enable gui/<uid>/<label>             records the enabled flag
//   kickstart [-k] gui/<uid>/<label>     starts the job if it is not running; with -k stops
//                                        a running one first; 113 when not loaded
//
// An extra of this stand-in, run by the session's autostart entry as launchd loads the
// user's agents at login:
//
//   bootstrap-login                      bootstraps every ~/Library/LaunchAgents/*.plist whose
//                                        job is not loaded yet
//
// Status and messages follow launchd's: "Could not find service ..." (113), "Boot-out failed:
// 3: No such process" (3), "Bootstrap failed: 5: Input/output error" (5). A definition that
// cannot be read gives 2, one that is not a valid job 22, a target of another user or a state
// directory that cannot be used 1, a malformed command line 64.
#pragma once

#include <string>
#include <vector>

namespace tessaline::launchctl {

// Runs one invocation (arguments without the program name); gives the exit status.
int run_command(const std::vector<std::string>& args);

}  // namespace tessaline::launchctl
