/*
 * Builds a test session whose host works on the session's own members; the host reads `env` at
 * each call, so later changes to it reach the code under test, and it records sleeps instead of
 * waiting.
 */
#include "daemon_testing.h"

namespace tessaline::testing {

DaemonSession::DaemonSession()
    : env(Environment::current()),
      host{.runner = runner,
           .credentials = credentials,
           .opener = opener,
           .environment = [this] { return env; },
           .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); }} {
  env.set("HOME", home.path().native());
  // The daemon manager's overrides are cleared so each test starts without them.
  for (const char* name : {"TESSALINE_LAUNCHD_LABEL", "TESSALINE_AGENTD_TOKEN_FILE", "TESSALINE_LAUNCHD_PATH_ENV"}) {
    env.unset(name);
  }
}

void DaemonSession::make_folders() const {
  for (const char* folder : {"Library/Application Support/Tessaline/bin", "Library/Logs/Tessaline", "Library/LaunchAgents"}) {
    std::filesystem::create_directories(path(folder));
  }
}

}  // namespace tessaline::testing
