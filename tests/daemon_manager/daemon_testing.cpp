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

Result<void> TestCredentials::store(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return Err(*failure_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

bool TestCredentials::contains(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  return items_.count({std::string(service), std::string(account)}) > 0;
}

Result<std::optional<std::string>> TestCredentials::lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find({std::string(service), std::string(account)});
  if (found == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

void TestCredentials::fail_with(std::string text) {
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
