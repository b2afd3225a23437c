// The daemon manager end to end with the real programs: the daemon stub served over loopback,
// installed, paired, restarted, crashed and stopped under the launchd stand-in.
#include <sys/stat.h>

#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_manager/installer.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/status.h"
#include "journey_fixture.h"
#include "support/sha256.h"
#include "tls_server.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(DaemonJourney, InstallPairRestartCrashAndStop) {
  const std::string stub = testing::text(read_file(AGENTD_PROGRAM).value());
  testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
  server.route("/tessaline-agentd", {.body = stub, .piece_size = 256 * 1024});

  // Install: the events rise to the whole file, and the installed stub answers its version.
  std::vector<InstallProgress> events;
  const auto version = install_or_update_daemon(
      host_, {.download_url = server.url("/tessaline-agentd"), .sha256 = sha256_hex(byte_view(stub))},
      [&](const InstallProgress& p) { events.push_back(p); });
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, TESSALINE_VERSION);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.back().stage, "done");
  EXPECT_EQ(events.back().downloaded_bytes, stub.size());
  const pid_t first = wait_for_start(1);
  EXPECT_TRUE(alive(first));

  // One memory for the whole journey, as the application keeps one.
  AgentHistory history;
  auto status = check_daemon_status(host_, history);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json().dump(),
            std::string(R"({"installed":true,"version":")") + TESSALINE_VERSION +
                R"(","paired":false,"daemon_id":null,"launch_agent_loaded":true,"state":"running","pid":)" +
                std::to_string(first) + R"(,"runs":1,"last_exit":null,"started_at":null,"running_version":")" +
                TESSALINE_VERSION + R"("})");

  // Pairing with the token file: the definition gains its entry, so the job is loaded again
  // and the new daemon finds its pairing.
  const std::string token = "canary-journey-5d0c";
  env_.set("TESSALINE_AGENTD_TOKEN_FILE", (root_.path() / "agentd.token").native());
  ASSERT_TRUE(store_daemon_pairing(host_, "wss://app.example/api/daemon/stream", "d-7", token));
  const pid_t paired = wait_for_start(2);
  EXPECT_NE(paired, first);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_TRUE(eventually([&] {
    return read_file_text(out_log()).value_or("").find("paired as d-7, backend wss://app.example/api/daemon/stream, "
                                                       "token present") != std::string::npos;
  }));
  EXPECT_TRUE(check_daemon_status(host_)->paired);

  // A restart gives a new process.
  ASSERT_TRUE(restart_daemon(host_));
  const pid_t restarted = wait_for_start(3);
  EXPECT_NE(restarted, paired);
  EXPECT_TRUE(eventually([&] { return !alive(paired); }));

  // A crash is followed by a start after the definition's throttle (10 s after the last start,
  // in the stand-in's shortened seconds).
  const auto crashed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(restarted, SIGKILL), 0);
  // Meanwhile launchd waits out the throttle after a failure: a crash loop as far as anyone
  // can tell, with the signal that ended the run.
  EXPECT_TRUE(eventually([&] {
    auto seen = check_daemon_status(host_, history);
    return seen && seen->agent.state == "crash-looping" && seen->agent.last_exit &&
           seen->agent.last_exit->exit == JobExit{true, SIGKILL} && seen->agent.last_exit->seen_at;
  }));
  const pid_t again = wait_for_start(4, 20s);
  EXPECT_NE(again, restarted);
  EXPECT_GE(std::chrono::steady_clock::now() - crashed_at, scaled(8)) << "started again before the throttle";
  EXPECT_TRUE(eventually([&] {
    auto seen = check_daemon_status(host_, history);
    return seen && seen->agent.state == "running" && seen->agent.pid == again && seen->agent.started_at &&
           seen->agent.running_version == TESSALINE_VERSION;
  })) << "one failure is no loop once the job runs again";

  // What the install and the pairing made is the user's own, the running daemon's logs too.
  for (const auto& [relative, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"Library", 0700},
           {"Library/Application Support/Tessaline", 0700},
           {"Library/Application Support/Tessaline/bin", 0700},
           {"Library/Application Support/Tessaline/bin/tessaline-agentd", 0755},
           {"Library/Application Support/Tessaline/agentd.json", 0600},
           {"Library/Logs/Tessaline", 0700},
           {"Library/Logs/Tessaline/agentd.out.log", 0600},
           {"Library/Logs/Tessaline/agentd.err.log", 0600},
       }) {
    struct stat info {};
    ASSERT_EQ(::lstat((home() / relative).c_str(), &info), 0) << relative;
    EXPECT_EQ(info.st_mode & 07777, mode) << relative << " has mode " << std::oct << (info.st_mode & 07777);
  }

  // A stop stays a stop, past the throttle.
  ASSERT_TRUE(stop_daemon(host_));
  EXPECT_TRUE(eventually([&] { return !alive(again); }));
  EXPECT_FALSE(launch_agent_loaded(host_));
  status = check_daemon_status(host_, history);
  ASSERT_TRUE(status);
  EXPECT_EQ((std::tuple{status->agent.state, status->agent.runs, status->agent.pid}),
            (std::tuple{std::string("not loaded"), 0, std::optional<int>()}));
  std::this_thread::sleep_for(scaled(12));
  EXPECT_EQ(starts().size(), 4u);
  EXPECT_EQ(stop_daemon(host_).error(), "launchctl bootout failed \u2014 is the daemon installed?");

  // The token went to its file only, never to a log.
  for (const char* log : {"agentd.out.log", "agentd.err.log"}) {
    EXPECT_THAT(read_file_text(home() / "Library/Logs/Tessaline" / log).value_or(""), Not(HasSubstr(token))) << log;
  }
}

// An upgrade to an executable that cannot start (a script that exits 1, bytes that are no
// program) puts the running agent's executable back and starts it again, and says so; the
// agent then runs and answers as before.
TEST_F(DaemonJourney, AnUpgradeThatCannotStartKeepsThePreviousAgentRunning) {
  const std::string stub = testing::text(read_file(AGENTD_PROGRAM).value());
  testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
  server.route("/tessaline-agentd", {.body = stub, .piece_size = 256 * 1024});
  const auto version = install_or_update_daemon(
      host_, {.download_url = server.url("/tessaline-agentd"), .sha256 = sha256_hex(byte_view(stub))}, nullptr);
  ASSERT_TRUE(version) << version.error();
  pid_t running = wait_for_start(1);
  const fs::path binary = home() / "Library/Application Support/Tessaline/bin/tessaline-agentd";

  std::string not_a_program(4096, '\0');
  for (std::size_t i = 0; i < not_a_program.size(); ++i) not_a_program[i] = static_cast<char>((i * 131 + 7) & 0xff);
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a script that exits 1", "#!/bin/sh\nexit 1\n",
       "kept the previous agent: the new one did not start: asking its version failed: exit code 1"},
      {"bytes that are no program", not_a_program,
       "kept the previous agent: the new one did not start: asking its version failed: Exec format error (os error 8)"},
  };
  std::size_t starts_so_far = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/broken", {.body = c.body});
    const auto upgraded = install_or_update_daemon(
        host_, {.download_url = server.url("/broken"), .sha256 = sha256_hex(byte_view(c.body))}, nullptr);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error(), c.error);
    EXPECT_EQ(testing::text(read_file(binary).value()), stub);
    EXPECT_FALSE(fs::exists(binary.parent_path() / "tessaline-agentd.previous"));

    // The stub started again (the broken one never wrote its start line), and it stays up.
    const pid_t again = wait_for_start(++starts_so_far);
    EXPECT_NE(again, running);
    std::this_thread::sleep_for(scaled(12));
    EXPECT_TRUE(alive(again));
    EXPECT_EQ(starts().size(), starts_so_far) << "the agent kept restarting";
    const auto status = check_daemon_status(host_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->version, std::optional<std::string>(TESSALINE_VERSION));
    EXPECT_TRUE(status->launch_agent_loaded);
    running = again;
  }
}

// Start from the window brings the agent back from both ways of being down: loaded but not
// running (it exited cleanly, so launchd leaves it), and not loaded at all (after a Stop).
TEST_F(DaemonJourney, StartAfterACleanExitAndAfterAStop) {
  EXPECT_EQ(start_daemon(host_).error(), "the agent is not installed");

  const std::string stub = testing::text(read_file(AGENTD_PROGRAM).value());
  testing::TlsServer server({.transport = testing::TlsServer::Transport::http});
  server.route("/tessaline-agentd", {.body = stub});
  const auto version = install_or_update_daemon(
      host_, {.download_url = server.url("/tessaline-agentd"), .sha256 = sha256_hex(byte_view(stub))}, {});
  ASSERT_TRUE(version) << version.error();
  const pid_t first = wait_for_start(1);

  // Stopped: a clean exit is not restarted, and the job stays loaded.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  std::this_thread::sleep_for(scaled(12));  // past the throttle: nothing starts it by itself
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(launch_agent_loaded(host_));
  ASSERT_TRUE(start_daemon(host_));
  const pid_t second = wait_for_start(2);
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));

  // A second Start while it runs starts nothing more.
  ASSERT_TRUE(start_daemon(host_));
  EXPECT_TRUE(alive(second));

  // Not loaded: the Stop booted it out; Start loads the installed definition again.
  ASSERT_TRUE(stop_daemon(host_));
  EXPECT_TRUE(eventually([&] { return !alive(second); }));
  ASSERT_FALSE(launch_agent_loaded(host_));
  ASSERT_TRUE(start_daemon(host_));
  const pid_t third = wait_for_start(3);
  EXPECT_NE(third, second);
  EXPECT_TRUE(alive(third));
  EXPECT_TRUE(launch_agent_loaded(host_));
  std::this_thread::sleep_for(scaled(2));
  EXPECT_EQ(starts().size(), 3u) << "the bootstrap's start and the kickstart made one process, not two";
}

}  // namespace
}  // namespace tessaline::daemon_manager
