// A user's session for the daemon manager's tests: a temporary HOME, an environment of its
// own, scripted programs, the in-memory credential store and a recording opener.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_manager/host.h"
#include "platform/mock/memory_credential_store.h"
#include "platform/mock/mock_app.h"
#include "support/fake_process_runner.h"
#include "test_support.h"

namespace tessaline::testing {

// A session whose HOME is a fresh temporary folder. `env` starts as a copy of the process's
// environment with HOME replaced and the daemon manager's overrides removed.
struct DaemonSession {
  DaemonSession();

  TempDir home;
  Environment env;
  FakeProcessRunner runner;
  platform::mock::MemoryCredentialStore credentials;
  platform::mock::FakeOpener opener;
  std::vector<std::chrono::milliseconds> sleeps;
  daemon_manager::Host host;

  std::filesystem::path path(std::string_view relative) const { return home.path() / relative; }
  // Creates the folders an install creates.
  void make_folders() const;
};

}  // namespace tessaline::testing
