// launchctl for Linux: the stand-in for launchd's command-line tool that the application runs
// to load, restart, stop and query its LaunchAgent (see commands.h for the command line).
//
// "launchctl supervise <state dir> <label> <definition path> <ms per second>" is internal:
// launchctl itself starts it, with the readiness pipe on descriptor 3, to supervise one loaded
// job.
#include <string>
#include <vector>

#include "commands.h"
#include "supervisor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "supervise") {
    return tessaline::launchctl::run_supervisor({.state_dir = args[1],
                                                 .label = args[2],
                                                 .definition_path = args[3],
                                                 .ready_fd = 3,
                                                 .second = tessaline::launchctl::second_length(args[4].c_str())});
  }
  return tessaline::launchctl::run_command(args);
}
