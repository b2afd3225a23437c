#include "daemon_testing.h"

namespace tessaline::testing {

Result<void> RecordingOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (failure_) return Err(*failure_);
  opened_.emplace_back(target);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingOpener::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

DaemonSession::DaemonSession()
    : env(Environment::current()),
      host{.runner = runner,
           .credentials = credentials,
           .opener = opener,
           .environment = [this] { return env; },
           .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); }} {
  env.set("HOME", home.path().native());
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
