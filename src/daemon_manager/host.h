// What the daemon manager works with: the programs it runs, the credential store, the system
// opener, the environment it reads, how it waits, and the clock that paces its progress
// events. The application hands in the real ones; tests hand in fakes and an environment of
// their own (a temporary HOME, fake programs first on PATH), so nothing here reads or changes
// the test process's own variables.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/credential_store.h"
#include "platform/opener.h"
#include "support/clock.h"
#include "support/process.h"

namespace tessaline::daemon_manager {

struct Host {
  ProcessRunner& runner;
  platform::CredentialStore& credentials;
  platform::SystemOpener& opener;
  // Read afresh at every use, so a changed environment counts from the next call.
  std::function<Environment()> environment = [] { return Environment::current(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  // Paces the installer's progress events (see support/progress_throttle.h).
  const Clock& clock = system_clock();
  // Requested when the application quits. Only waits that merely look take it (asking an
  // executable for its version): launchctl steps that change the daemon are never cut short.
  std::stop_token stop;

  Environment env() const { return environment ? environment() : Environment::current(); }
  void pause(std::chrono::milliseconds duration) const;
};

}  // namespace tessaline::daemon_manager
