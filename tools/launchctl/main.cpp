// launchctl for Linux: the stand-in for launchd's command-line tool that the application runs
// to load, restart, stop and query its LaunchAgent (see commands.h for the command line).
//
// "launchctl supervise <state dir> <label> <definition path> <ms per second> <log cap bytes>
// <log generations>" is internal:
// launchctl itself starts it, with the readiness pipe on descriptor 3, to supervise one loaded
// job.
#include <string>
#include <vector>

#include "commands.h"
#include "supervisor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 7 && args[0] == "supervise") {
    namespace lc = tessaline::launchctl;
    return lc::run_supervisor({.state_dir = args[1],
                               .label = args[2],
                               .definition_path = args[3],
                               .ready_fd = 3,
                               .second = lc::second_length(args[4].c_str()),
                               .logs = {.cap_bytes = lc::log_cap_bytes(args[5].c_str()),
                                        .generations = lc::log_generations(args[6].c_str())}});
  }
  return tessaline::launchctl::run_command(args);
}
