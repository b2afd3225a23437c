/*
 * Drives the launchctl commands against FakeProcessRunner, which records each call as its mode and
 * command line. The runner answers from replies registered per argument prefix, with several
 * replies for one prefix used in order. Each command that reaches launchctl first asks `id -u`,
 * and the trimmed answer forms the gui/<uid> domain and the gui/<uid>/<label> service target. The
 * tests pin the exact calls in order, the sleeps of the bootout wait and the bootstrap retries,
 * and the error texts for a non-zero exit, a kill and a program that cannot start.
 */
#include "daemon_manager/launchctl.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_testing.h"

namespace tessaline::daemon_manager {
namespace {

using std::chrono::milliseconds;
using testing::DaemonSession;
using Fake = FakeProcessRunner;
using Lines = std::vector<std::string>;

// Service target for uid 501 and the default label; it matches the " 501\n" that
// LaunchctlSession's `id -u` answers, once trimmed.
constexpr const char* kService = "gui/501/com.tessaline.agentd";

struct LaunchctlSession : DaemonSession {
  // The padded uid by default makes every test also depend on its trimming; any other command
  // exits 0 unless a test registers a reply for it.
  explicit LaunchctlSession(Fake::Reply id = Fake::exits(0, " 501\n")) {
    runner.on({"id", "-u"}, std::move(id));
    runner.otherwise(Fake::exits(0));
  }
  // The definition path that `bootstrap` receives after the gui/501 domain.
  std::string plist() const { return path("Library/LaunchAgents/com.tessaline.agentd.plist").native(); }
};

TEST(Launchctl, QuickCommandsRunTheirOneCall) {
  const struct {
    const char* name;
    std::function<Result<void>(const Host&)> run;
    Lines calls;
    Fake::Reply reply;
    std::optional<std::string> error;
  } cases[] = {
      {"stop", stop_daemon, {"captured id -u", "inherited launchctl bootout gui/501/com.tessaline.agentd"},
       Fake::exits(0), std::nullopt},
      {"stop, not loaded", stop_daemon, {"captured id -u", "inherited launchctl bootout gui/501/com.tessaline.agentd"},
       Fake::exits(3), "launchctl bootout failed \u2014 is the daemon installed?"},
      {"stop, no launchctl", stop_daemon, {"captured id -u", "inherited launchctl bootout gui/501/com.tessaline.agentd"},
       Fake::cannot_start(ENOENT),
       "launchctl bootout: No such file or directory (os error 2)"},
      {"restart", restart_daemon,
       {"captured id -u", "inherited launchctl kickstart -k gui/501/com.tessaline.agentd"}, Fake::exits(0), std::nullopt},
      {"restart, killed", restart_daemon,
       {"captured id -u", "inherited launchctl kickstart -k gui/501/com.tessaline.agentd"}, Fake::killed_by(9),
       "launchctl kickstart failed \u2014 is the daemon installed?"},
      {"restart, no launchctl", restart_daemon,
       {"captured id -u", "inherited launchctl kickstart -k gui/501/com.tessaline.agentd"}, Fake::cannot_start(ENOENT),
       "launchctl kickstart: No such file or directory (os error 2)"},
  };
  // stop and restart each make exactly one launchctl call, recorded as inherited rather than
  // captured. A non-zero exit or a kill gives the "failed — is the daemon installed?" text, while
  // a program that cannot start gives its OS error with no hint.
  for (const auto& c : cases) {
    LaunchctlSession session;
    session.runner.on({"launchctl"}, c.reply);
    const auto result = c.run(session.host);
    EXPECT_EQ(session.runner.lines(), c.calls) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
  }
}

TEST(Launchctl, UserIdFailuresStopEverythingButTheLoadedCheck) {
  const struct {
    Fake::Reply id;
    std::string error;
  } cases[] = {
      {Fake::exits(1), "id -u failed"},
      {Fake::killed_by(15), "id -u failed"},
      {Fake::cannot_start(ENOENT), "id -u: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    LaunchctlSession session(c.id);
    // launch_agent_loaded turns an `id -u` failure into "not loaded" rather than an error.
    EXPECT_FALSE(launch_agent_loaded(session.host));
    // All four results are built before the loop starts, so every command runs even after an
    // earlier one fails; each must fail with the `id -u` error.
    for (const auto& result : {stop_daemon(session.host), restart_daemon(session.host),
                               register_launch_agent(session.host, true), register_launch_agent(session.host, false)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // No launchctl call follows a failed `id -u`: every recorded line is the id call.
    for (const auto& line : session.runner.lines()) EXPECT_EQ(line, "captured id -u");
  }
}

TEST(Launchctl, LoadedIsTheExitOfPrint) {
  const struct {
    const char* name;
    Fake::Reply print;
    bool loaded;
  } cases[] = {
      {"exit 0", Fake::exits(0), true},
      {"exit 0 with output", Fake::exits(0, "gui/501/com.tessaline.agentd = {\n}\n"), true},
      {"not loaded (113)", Fake::exits(113), false},
      {"exit 1", Fake::exits(1), false},
      {"killed", Fake::killed_by(9), false},
      {"launchctl cannot start", Fake::cannot_start(ENOENT), false},
      {"launchctl fails with a text", Fake::fails("timed out after 30000 ms"), false},
  };
  for (const auto& c : cases) {
    LaunchctlSession session;
    session.runner.on({"launchctl", "print"}, c.print);
    // Only exit 0 means loaded and its output is not read; 113, other codes, a kill, a start
    // failure and a runner error all read as not loaded.
    EXPECT_EQ(launch_agent_loaded(session.host), c.loaded) << c.name;
    EXPECT_EQ(session.runner.lines(), (Lines{"captured id -u", std::string("captured launchctl print ") + kService}))
        << c.name;
  }
}

// The launchctl calls of one registration, the `id -u` calls left out.
Lines launchctl_calls(const FakeProcessRunner& runner) {
  Lines lines;
  for (auto& line : runner.lines()) {
    // Each command asks `id -u` again, so those lines are dropped to leave just the launchctl
    // sequence.
    if (line != "captured id -u") lines.push_back(line);
  }
  return lines;
}

TEST(Launchctl, RegistrationRestartsOrReloads) {
  const struct {
    const char* name;
    bool unchanged;
    std::vector<Fake::Reply> prints;      // answers of `print`, in order; the last one repeats
    std::vector<Fake::Reply> bootstraps;  // answers of `bootstrap`, in order
    Fake::Reply kickstart;
    Lines calls;  // launchctl subcommands, in order
    std::vector<milliseconds> sleeps;
    std::optional<std::string> error;
  } cases[] = {
      {"unchanged and loaded: only the process restarts", true, {Fake::exits(0)}, {}, Fake::exits(0),
       {"print", "kickstart -k"}, {}, std::nullopt},
      {"unchanged and loaded, kickstart fails: its stderr as it came", true, {Fake::exits(0)}, {},
       Fake::exits(1, "", "kick failed\n"), {"print", "kickstart -k"}, {}, "launchctl kickstart failed: kick failed\n"},
      {"unchanged and loaded, kickstart cannot start: no fallback", true, {Fake::exits(0)}, {}, Fake::cannot_start(ENOENT),
       {"print", "kickstart -k"}, {}, "launchctl kickstart: No such file or directory (os error 2)"},
      {"unchanged, not loaded: load", true, {Fake::exits(113)}, {Fake::exits(0)}, Fake::exits(0),
       {"print", "bootout", "print", "bootstrap", "enable"}, {}, std::nullopt},
      {"changed and loaded: wait for the job to leave", false, {Fake::exits(0), Fake::exits(0), Fake::exits(113)},
       {Fake::exits(0)}, Fake::exits(0), {"bootout", "print", "print", "print", "bootstrap", "enable"},
       {milliseconds(100), milliseconds(100)}, std::nullopt},
      {"job never leaves: ten checks, then on", false, {Fake::exits(0)}, {Fake::exits(0)}, Fake::exits(0),
       {"bootout", "print", "print", "print", "print", "print", "print", "print", "print", "print", "print", "bootstrap",
        "enable"},
       std::vector<milliseconds>(10, milliseconds(100)), std::nullopt},
      {"bootstrap fails twice, then works", false, {Fake::exits(113)},
       {Fake::exits(5, "", "Bootstrap failed: 5: Input/output error\n"), Fake::exits(5), Fake::exits(0)}, Fake::exits(0),
       {"bootout", "print", "bootstrap", "print", "bootstrap", "print", "bootstrap", "enable"},
       {milliseconds(250), milliseconds(500)}, std::nullopt},
      {"bootstrap fails three times: the last message, trimmed", false, {Fake::exits(113)},
       {Fake::exits(5, "", "first\n"), Fake::exits(5, "", "second\n"), Fake::exits(5, "", " third\n")}, Fake::exits(0),
       {"bootout", "print", "bootstrap", "print", "bootstrap", "print", "bootstrap", "print"},
       {milliseconds(250), milliseconds(500)}, "launchctl bootstrap failed after 3 attempts: third"},
      {"bootstrap fails but the job shows as loaded", false, {Fake::exits(113), Fake::exits(0)},
       {Fake::exits(5, "", "in use\n")}, Fake::exits(0), {"bootout", "print", "bootstrap", "print", "enable"}, {},
       std::nullopt},
  };
  // An unchanged, loaded definition gets only `kickstart -k`, with no fallback if it fails.
  // Otherwise the job is booted out and `print` polled up to ten times, sleeping 100 ms after each
  // loaded answer (prints 0, 0, 113 give two sleeps). Then bootstrap is tried up to three times,
  // with a print after each failure: a loaded job counts as success, else the next try waits 250
  // ms, then 500 ms. After the third failure the trimmed stderr is reported. `enable` comes last.
  for (const auto& c : cases) {
    LaunchctlSession session;
    for (const auto& reply : c.prints) session.runner.on({"launchctl", "print"}, reply);
    for (const auto& reply : c.bootstraps) session.runner.on({"launchctl", "bootstrap"}, reply);
    session.runner.on({"launchctl", "kickstart"}, c.kickstart);
    const auto result = register_launch_agent(session.host, c.unchanged);

    Lines expected;
    // bootstrap takes the domain and the definition path; every other subcommand, kickstart -k
    // included, takes the service target.
    for (const auto& sub : c.calls) {
      expected.push_back("captured launchctl " + sub + " " +
                         (sub == "bootstrap" ? "gui/501 " + session.plist() : std::string(kService)));
    }
    EXPECT_EQ(launchctl_calls(session.runner), expected) << c.name;
    EXPECT_EQ(session.sleeps, c.sleeps) << c.name;
    // A failed kickstart here reports its stderr untrimmed, newline included, while bootstrap
    // failures are trimmed.
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
  }
}

TEST(Launchctl, StartLoadsTheInstalledDefinitionWhenNeededThenKickstarts) {
  const struct {
    const char* name;
    bool executable;
    bool definition;
    std::vector<Fake::Reply> prints;  // answers of `print`, in order; the last one repeats
    Fake::Reply bootstrap;
    Fake::Reply kickstart;
    Lines calls;  // launchctl subcommands, in order
    std::optional<std::string> error;
  } cases[] = {
      {"loaded: only the kickstart", true, true, {Fake::exits(0)}, Fake::exits(0), Fake::exits(0),
       {"print", "kickstart"}, std::nullopt},
      {"not loaded: enable, bootstrap, kickstart", true, true, {Fake::exits(113)}, Fake::exits(0), Fake::exits(0),
       {"print", "enable", "bootstrap", "kickstart"}, std::nullopt},
      {"bootstrap fails but the job shows as loaded", true, true, {Fake::exits(113), Fake::exits(0)},
       Fake::exits(5, "", "Bootstrap failed: 5: Input/output error\n"), Fake::exits(0),
       {"print", "enable", "bootstrap", "print", "kickstart"}, std::nullopt},
      {"bootstrap fails: its message, trimmed; no kickstart", true, true, {Fake::exits(113)},
       Fake::exits(22, "", " Bootstrap failed: 22: Invalid argument\n"), Fake::exits(0),
       {"print", "enable", "bootstrap", "print"}, "launchctl bootstrap failed: Bootstrap failed: 22: Invalid argument"},
      {"bootstrap cannot start", true, true, {Fake::exits(113)}, Fake::cannot_start(ENOENT), Fake::exits(0),
       {"print", "enable", "bootstrap"}, "launchctl bootstrap: No such file or directory (os error 2)"},
      {"kickstart fails", true, true, {Fake::exits(0)}, Fake::exits(0),
       Fake::exits(113, "", "Could not find service\n"), {"print", "kickstart"},
       "launchctl kickstart failed: Could not find service"},
      {"kickstart killed", true, true, {Fake::exits(0)}, Fake::exits(0), Fake::killed_by(9), {"print", "kickstart"},
       "launchctl kickstart failed: "},
      {"no executable", false, true, {Fake::exits(0)}, Fake::exits(0), Fake::exits(0), {},
       "the agent is not installed"},
      {"no definition", true, false, {Fake::exits(0)}, Fake::exits(0), Fake::exits(0), {},
       "the agent is not installed"},
  };
  // start_daemon fails before any launchctl call unless both the executable and the definition
  // exist. A loaded job gets a plain `kickstart` without -k. An unloaded one gets enable before a
  // single bootstrap attempt, with no retry or sleep. After a failed bootstrap a print decides:
  // kickstart if the job now shows as loaded, else the trimmed error. A bootstrap that cannot
  // start ends at once, without that print.
  for (const auto& c : cases) {
    LaunchctlSession session;
    if (c.executable) session.home.write("Library/Application Support/Tessaline/bin/tessaline-agentd", "#!/bin/sh\n");
    if (c.definition) session.home.write("Library/LaunchAgents/com.tessaline.agentd.plist", "<plist/>\n");
    for (const auto& reply : c.prints) session.runner.on({"launchctl", "print"}, reply);
    session.runner.on({"launchctl", "bootstrap"}, c.bootstrap);
    session.runner.on({"launchctl", "kickstart"}, c.kickstart);
    const auto result = start_daemon(session.host);

    Lines expected;
    for (const auto& sub : c.calls) {
      expected.push_back("captured launchctl " + sub + " " +
                         (sub == "bootstrap" ? "gui/501 " + session.plist() : std::string(kService)));
    }
    EXPECT_EQ(launchctl_calls(session.runner), expected) << c.name;
    // Here kickstart's stderr is trimmed, so a killed kickstart leaves nothing after the colon.
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
  }
}

TEST(Launchctl, RegistrationWithoutLaunchctlFailsAtTheBootstrap) {
  LaunchctlSession session;
  session.runner.on({"launchctl"}, Fake::cannot_start(ENOENT));
  // With every launchctl call unable to start, the bootout failure is passed over and print reads
  // as not loaded, so no wait happens. The bootstrap's error is returned with no retry, which
  // makes bootstrap the last call.
  const auto result = register_launch_agent(session.host, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "launchctl bootstrap: No such file or directory (os error 2)");
  EXPECT_EQ(launchctl_calls(session.runner).back(), "captured launchctl bootstrap gui/501 " + session.plist());
}

TEST(Launchctl, LabelOverrideNamesTheService) {
  LaunchctlSession session;
  session.env.set("TESSALINE_LAUNCHD_LABEL", " com.example.test ");
  // The label's surrounding spaces are trimmed before it names the service as gui/501/<label>.
  ASSERT_TRUE(restart_daemon(session.host));
  EXPECT_EQ(session.runner.lines().back(), "inherited launchctl kickstart -k gui/501/com.example.test");
}

}  // namespace
}  // namespace tessaline::daemon_manager
