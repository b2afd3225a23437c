// A user's session for end-to-end daemon tests: the real launchd stand-in first on PATH, a
// temporary HOME and XDG_RUNTIME_DIR, and the daemon stub's starts read from its log. The
// teardown boots the job out and fails a test that leaves any process behind.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_manager/host.h"
#include "daemon_testing.h"
#include "platform/mock/memory_credential_store.h"
#include "support/files.h"

namespace tessaline::daemon_manager {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the condition before the deadline, so it runs at least once even with a zero limit, then
// polls every 20 ms until it holds or the limit has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Signal 0 only probes that the pid exists, and a zombie still passes that probe, so the state
// letter in /proc is checked too. The command name may itself contain ')', so the last ')' is
// used: in "42 (a) b) Z 1", the letter two places after it is 'Z', and the result is false.
inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t end = stat->rfind(')');
  return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

class DaemonJourney : public ::testing::Test {
 protected:
  static constexpr int kMsPerSecond = 100;
  static constexpr std::chrono::milliseconds scaled(int seconds) {
    return std::chrono::milliseconds(seconds * kMsPerSecond);
  }

  DaemonJourney() {
    // The runtime directory is made owner-only, replacing any wider permissions.
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    // The test works on a copy of the current environment, so the process's own environment is
    // left unchanged.
    env_ = Environment::current();
    env_.set("HOME", home().native());
    env_.set("XDG_RUNTIME_DIR", runtime().native());
    // The stand-in's seconds last kMsPerSecond: the definition's throttle of 10 s takes 1 s.
    env_.set("TESSALINE_LAUNCHCTL_TEST_MS_PER_SECOND", std::to_string(kMsPerSecond));
    env_.set("PATH", fs::path(LAUNCHCTL_PROGRAM).parent_path().native() + ":" + env_.get("PATH").value_or("/usr/bin:/bin"));
    // These are cleared so values from the outer shell cannot change the daemon's setup.
    for (const char* name : {"TESSALINE_LAUNCHD_LABEL", "TESSALINE_AGENTD_TOKEN_FILE", "TESSALINE_LAUNCHD_PATH_ENV"}) {
      env_.unset(name);
    }
  }

  ~DaemonJourney() override {
    (void)runner_.run_captured({.argv = {"launchctl", "bootout", "gui/" + std::to_string(::getuid()) +
                                                                   "/com.tessaline.agentd"},
                                .environment = env_,
                                .timeout = 30s});
    // Any process whose command line contains the temporary root counts as left behind. pgrep runs
    // without env_.
    auto left = runner_.run_captured({.argv = {"pgrep", "-f", "--", root_.path().native()}, .timeout = 10s});
    const std::string pids = left ? testing::text(left->out) : "";
    EXPECT_EQ(pids, "") << "left behind";
    std::istringstream in(pids);
    // Leftovers are killed after the failure is recorded, so they do not outlive the test.
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path runtime() const { return root_.path() / "run"; }
  fs::path out_log() const { return home() / "Library/Logs/Tessaline/agentd.out.log"; }

  // The pids of the stub's starts so far, from its out log.
  std::vector<pid_t> starts() const {
    static const std::regex line(R"(tessaline-agentd \S+ started, pid (\d+))");
    // A missing log counts as no starts.
    const std::string log = read_file_text(out_log()).value_or("");
    std::vector<pid_t> pids;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
    }
    return pids;
  }
  pid_t wait_for_start(std::size_t count, std::chrono::milliseconds limit = 10s) const {
    EXPECT_TRUE(eventually([&] { return starts().size() >= count; }, limit)) << "start " << count << " never came";
    const auto all = starts();
    // count is 1-based: wait_for_start(2) returns the second start's pid, or 0 if it never came.
    return all.size() >= count ? all[count - 1] : 0;
  }

  testing::TempDir root_;
  Environment env_;
  SystemProcessRunner runner_;
  platform::mock::MemoryCredentialStore memory_credentials_;
  platform::mock::FakeOpener opener_;
  // The lambda reads env_ at each call, so later changes to env_ reach the host.
  Host host_{.runner = runner_, .credentials = memory_credentials_, .opener = opener_, .environment = [this] { return env_; }};
};

}  // namespace tessaline::daemon_manager
