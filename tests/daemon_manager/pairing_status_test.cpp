/*
 * Tests pairing, status, backend-URL sync and log-folder opening against a temporary home, a fake
 * credential store, a fake folder opener and a fake process runner, all reached through
 * session.host. PairingSession answers `id -u` with 501, so every launchd target reads
 * gui/501/<label>; the constructor argument picks the reply to `launchctl print`, and any other
 * command exits 0. With the default print reply of exit 113, status reports the agent as not
 * loaded. Tests that need the Tessaline folders call make_folders first; without it, writing the
 * configuration fails.
 */
#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_manager/pairing.h"
#include "daemon_manager/status.h"
#include "daemon_testing.h"
#include "support/files.h"
#include "support/log.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DaemonSession;
using Fake = FakeProcessRunner;

constexpr const char* kConfig = "Library/Application Support/Tessaline/agentd.json";
constexpr const char* kBinary = "Library/Application Support/Tessaline/bin/tessaline-agentd";
constexpr const char* kUrl = "wss://app.tessaline.dev/api/daemon/stream";
constexpr const char* kToken = "canary-7f3c9e1d-token";

// Adds helpers to DaemonSession for reading back the configuration and the launchctl commands the
// runner recorded.
struct PairingSession : DaemonSession {
  explicit PairingSession(Fake::Reply print = Fake::exits(113)) {
    runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    runner.on({"launchctl", "print"}, std::move(print));
    runner.otherwise(Fake::exits(0));
  }
  // value() expects the configuration file to exist, so call this only after a successful write.
  std::string config() const { return testing::text(read_file(path(kConfig)).value()); }
  std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> lines;
    for (const auto& line : runner.lines()) {
      // Keeps what follows "launchctl " (10 characters), e.g. "captured launchctl print gui/501/x"
      // becomes "print gui/501/x".
      if (line.find(" launchctl ") != std::string::npos) lines.push_back(line.substr(line.find("launchctl ") + 10));
    }
    return lines;
  }
};

TEST(Pairing, WritesTheConfigurationStoresTheTokenAndLoadsTheDaemon) {
  PairingSession session;
  session.make_folders();
  session.runner.on({"launchctl", "print"}, Fake::exits(0));  // loaded after the first load
  const log::Capture capture;
  ASSERT_TRUE(store_daemon_pairing(session.host, kUrl, "d-1", kToken));

  // Pairing writes backend_url before daemon_id, indents two spaces and adds no trailing line
  // feed.
  EXPECT_EQ(session.config(), "{\n  \"backend_url\": \"wss://app.tessaline.dev/api/daemon/stream\",\n  \"daemon_id\": \"d-1\"\n}");
  EXPECT_EQ(session.credentials.lookup("com.tessaline.agentd", "d-1").value(), std::optional<std::string>(kToken));
  EXPECT_TRUE(std::filesystem::exists(session.path("Library/LaunchAgents/com.tessaline.agentd.plist")));
  // The first launchctl command of a fresh pairing is a bootout of the label, before anything is
  // loaded.
  EXPECT_EQ(session.launchctl_calls().front(), "bootout gui/501/com.tessaline.agentd");
  EXPECT_TRUE(has_valid_pairing(session.host));

  // Again with a new token while the daemon runs and the definition holds: the token is
  // replaced and only the process restarts.
  const auto before = session.launchctl_calls().size();
  ASSERT_TRUE(store_daemon_pairing(session.host, kUrl, "d-1", "second-token"));
  EXPECT_EQ(session.credentials.lookup("com.tessaline.agentd", "d-1").value(), std::optional<std::string>("second-token"));
  // A count of 1 shows the second pairing replaced the stored item instead of adding another.
  EXPECT_EQ(session.credentials.item_count("com.tessaline.agentd", "d-1"), 1u);
  const auto calls = session.launchctl_calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"print gui/501/com.tessaline.agentd", "kickstart -k gui/501/com.tessaline.agentd"}));

  // The token reached no command line and no log.
  for (const auto& call : session.runner.calls()) {
    // Stricter than searching for the token value: no argument may contain the word "token" at
    // all.
    for (const auto& arg : call.call.argv) EXPECT_THAT(arg, Not(HasSubstr("token"))) << arg;
  }
  // The log is checked for the token value itself, since log lines may name the token.
  for (const auto& line : capture.lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
}

TEST(Pairing, FailuresAndWhatTheyLeave) {
  {
    // Before any install: the configuration cannot be written and no token is stored.
    PairingSession session;
    // Without make_folders the configuration folder is missing; the configuration is written
    // before the token is stored, so the failure stops the pairing before any store write or
    // command.
    const auto paired = store_daemon_pairing(session.host, kUrl, "d-1", kToken);
    ASSERT_FALSE(paired);
    EXPECT_THAT(paired.error(), HasSubstr("No such file or directory (os error 2)"));
    EXPECT_FALSE(session.credentials.contains("com.tessaline.agentd", "d-1"));
    EXPECT_TRUE(session.runner.calls().empty());
  }
  {
    PairingSession session;
    session.make_folders();
    // The store refuses; the returned error stays generic while the cause only appears in the
    // logged warning.
    session.credentials.fail_store("the collection is locked");
    const log::Capture capture;
    const auto paired = store_daemon_pairing(session.host, kUrl, "d-1", kToken);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), "failed to store daemon token in Keychain");
    // The configuration written before the store failed is not rolled back.
    EXPECT_THAT(session.config(), HasSubstr("\"daemon_id\": \"d-1\""));  // written first, kept
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "WARN app_lib::daemon_manager: storing the daemon token failed: the collection is locked"});
  }
  {
    PairingSession session;
    session.env.unset("HOME");
    EXPECT_EQ(store_daemon_pairing(session.host, kUrl, "d-1", kToken).error(), "HOME is not set");
  }
  {
    // launchd refuses the definition three times.
    PairingSession session;
    session.make_folders();
    // Every bootstrap fails the same way; the error counts 3 attempts and carries the last stderr
    // without its line feed.
    session.runner.on({"launchctl", "bootstrap"}, Fake::exits(5, "", "Bootstrap failed: 5: Input/output error\n"));
    EXPECT_EQ(store_daemon_pairing(session.host, kUrl, "d-1", kToken).error(),
              "launchctl bootstrap failed after 3 attempts: Bootstrap failed: 5: Input/output error");
  }
}

TEST(Pairing, TokenFileOverrideKeepsTheTokenOutOfTheStore) {
  PairingSession session;
  session.make_folders();
  const auto token_file = session.path("secrets/agentd.token");
  std::filesystem::create_directories(token_file.parent_path());
  ASSERT_TRUE(atomic_replace(token_file, byte_view("old"), 0644));
  // The override path is given with spaces around it, which must be trimmed before use.
  session.env.set("TESSALINE_AGENTD_TOKEN_FILE", " " + token_file.native() + " ");

  ASSERT_TRUE(store_daemon_pairing(session.host, kUrl, "d-1", kToken));
  // The existing file with "old" is replaced by the token, and its 0644 mode becomes 0600.
  EXPECT_EQ(testing::text(read_file(token_file).value()), kToken);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // With the override set, the token goes only to the file, not the credential store.
  EXPECT_FALSE(session.credentials.contains("com.tessaline.agentd", "d-1"));
  // The launch agent definition passes the trimmed token-file path to the agent in its
  // environment.
  EXPECT_THAT(testing::text(read_file(session.path("Library/LaunchAgents/com.tessaline.agentd.plist")).value()),
              HasSubstr("<key>TESSALINE_AGENTD_TOKEN_FILE</key>\n        <string>" + token_file.native() + "</string>"));
  // With the override, this answers true even though the store holds no item; it follows the file.
  EXPECT_TRUE(keychain_token_present(session.host, "d-1"));
  EXPECT_TRUE(has_valid_pairing(session.host));

  // An empty token is written as it is, and then reads as no pairing.
  ASSERT_TRUE(store_daemon_pairing(session.host, kUrl, "d-1", ""));
  // An empty token still replaces the file, leaving it 0 bytes long.
  EXPECT_EQ(std::filesystem::file_size(token_file), 0u);
  EXPECT_FALSE(keychain_token_present(session.host, "d-1"));
  EXPECT_FALSE(has_valid_pairing(session.host));

  // A folder that cannot hold the file.
  session.env.set("TESSALINE_AGENTD_TOKEN_FILE", session.path("missing/agentd.token").native());
  // The folder "missing" does not exist, so the write fails and the error gains the "write token
  // file: " prefix.
  const auto paired = store_daemon_pairing(session.host, kUrl, "d-1", kToken);
  ASSERT_FALSE(paired);
  EXPECT_THAT(paired.error(), ::testing::StartsWith("write token file: "));
  EXPECT_THAT(paired.error(), HasSubstr("No such file or directory (os error 2)"));
}

// A pairing is valid only when the configuration parses as JSON and a token is stored for its
// daemon_id; member order and extra members do not matter.
TEST(Pairing, ValidPairingNeedsAReadableConfigurationAndItsToken) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    bool token;
    bool valid;
  } cases[] = {
      {"no file", std::nullopt, true, false},
      {"not JSON", "{", true, false},
      {"not UTF-8", "{\"daemon_id\":\"d-1\",\"backend_url\":\"\xFF\"}", true, false},
      {"no token", R"({"daemon_id":"d-1","backend_url":"u"})", false, false},
      {"extra members", R"({"daemon_id":"d-1","backend_url":"u","region":"eu"})", true, true},
      {"paired", R"({"backend_url":"u","daemon_id":"d-1"})", true, true},
  };
  for (const auto& c : cases) {
    PairingSession session;
    session.make_folders();
    if (c.config) {
      // A case without config writes no file, covering the missing-file case.
      ASSERT_TRUE(atomic_replace(session.path(kConfig), byte_view(*c.config)));
    }
    if (c.token) {
      // The token is stored under "d-1", the daemon_id every parsable case names.
      ASSERT_TRUE(session.credentials.store("com.tessaline.agentd", "d-1", "t"));
    }
    EXPECT_EQ(has_valid_pairing(session.host), c.valid) << c.name;
  }
}

// Each status field is derived on its own, so one failing part does not hide the others.
TEST(Status, ReportsEachPartOnItsOwn) {
  {
    PairingSession session;
    const auto status = check_daemon_status(session.host);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_json().dump(),
              R"({"installed":false,"version":null,"paired":false,"daemon_id":null,"launch_agent_loaded":false)"
              R"(,"state":"not loaded","pid":null,"runs":0,"last_exit":null,"started_at":null,)"
              R"("running_version":null})");
    // With nothing installed, only two commands run; no version query is made for an absent
    // executable.
    EXPECT_EQ(session.runner.lines(),
              (std::vector<std::string>{"captured id -u", "captured launchctl print gui/501/com.tessaline.agentd"}));
  }
  {
    // A print reply of exit 0 with no state text reads as loaded but stopped.
    PairingSession session(Fake::exits(0));
    session.make_folders();
    ASSERT_TRUE(atomic_replace(session.path(kBinary), byte_view("#!/bin/sh\n"), 0755));
    // Surrounding white space in the version output is trimmed: "  1.4.0\n" becomes "1.4.0".
    session.runner.on({session.path(kBinary).native(), "version"}, Fake::exits(0, "  1.4.0\n"));
    ASSERT_TRUE(atomic_replace(session.path(kConfig), byte_view(R"({"daemon_id":"d-9","backend_url":"u"})")));
    ASSERT_TRUE(session.credentials.store("com.tessaline.agentd", "d-9", "t"));
    EXPECT_EQ(check_daemon_status(session.host)->to_json().dump(),
              R"({"installed":true,"version":"1.4.0","paired":true,"daemon_id":"d-9","launch_agent_loaded":true)"
              R"(,"state":"stopped","pid":null,"runs":0,"last_exit":null,"started_at":null,)"
              R"("running_version":null})");
  }
  {
    // A running agent: its pid and runs as launchd prints them, and the running version from
    // this same look's answer (asked once, not twice).
    PairingSession session(Fake::exits(0, "gui/501/com.tessaline.agentd = {\n\tstate = running\n\truns = 2\n"
                                          "\tpid = 4242\n\tlast terminating signal = Terminated: 15\n}\n"));
    session.make_folders();
    ASSERT_TRUE(atomic_replace(session.path(kBinary), byte_view("#!/bin/sh\n"), 0755));
    session.runner.on({session.path(kBinary).native(), "version"}, Fake::exits(0, "1.4.0\n"));
    EXPECT_EQ(check_daemon_status(session.host)->to_json().dump(),
              R"({"installed":true,"version":"1.4.0","paired":false,"daemon_id":null,"launch_agent_loaded":true,)"
              R"("state":"running","pid":4242,"runs":2,"last_exit":{"signal":15,"seen_at":null},"started_at":null,)"
              R"("running_version":"1.4.0"})");
    const std::vector<std::string> lines = session.runner.lines();
    // The version query is counted to show both version fields come from one run.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "captured " + session.path(kBinary).native() + " version"), 1);
  }
  {
    // A version query that fails, a configuration without its token.
    PairingSession session;
    session.make_folders();
    // The file content "x" is enough to count as installed; only a file at the path with mode 0755
    // is set up.
    ASSERT_TRUE(atomic_replace(session.path(kBinary), byte_view("x"), 0755));
    // The version command exits 1, so its output is ignored and version is null.
    session.runner.on({session.path(kBinary).native(), "version"}, Fake::exits(1, "1.4.0"));
    ASSERT_TRUE(atomic_replace(session.path(kConfig), byte_view(R"({"daemon_id":"d-9","backend_url":"u"})")));
    EXPECT_EQ(check_daemon_status(session.host)->to_json().dump(),
              R"({"installed":true,"version":null,"paired":false,"daemon_id":"d-9","launch_agent_loaded":false)"
              R"(,"state":"not loaded","pid":null,"runs":0,"last_exit":null,"started_at":null,)"
              R"("running_version":null})");
  }
  {
    // A byte-order mark makes the file unreadable as JSON: no daemon id, no pairing.
    PairingSession session;
    session.make_folders();
    const std::string with_bom = "\xEF\xBB\xBF{\"daemon_id\":\"d-9\",\"backend_url\":\"u\"}";
    ASSERT_TRUE(atomic_replace(session.path(kConfig), byte_view(with_bom)));
    ASSERT_TRUE(session.credentials.store("com.tessaline.agentd", "d-9", "t"));
    EXPECT_EQ(check_daemon_status(session.host)->to_json().dump(),
              R"({"installed":false,"version":null,"paired":false,"daemon_id":null,"launch_agent_loaded":false)"
              R"(,"state":"not loaded","pid":null,"runs":0,"last_exit":null,"started_at":null,)"
              R"("running_version":null})");
    EXPECT_FALSE(has_valid_pairing(session.host));
    // Sync reads the configuration the same way, so it refuses the file with the same
    // byte-order-mark error.
    EXPECT_EQ(sync_backend_url(session.host, "wss://x/api/daemon/stream").error(), "a byte-order mark is not JSON");
  }
  {
    // A folder where the executable should be is not an installed daemon.
    PairingSession session;
    std::filesystem::create_directories(session.path(kBinary));
    // A folder at the executable path reports installed as false rather than failing the status.
    EXPECT_FALSE(check_daemon_status(session.host)->installed);
  }
  {
    PairingSession session;
    session.env.unset("HOME");
    // HOME missing is the one case where the whole status call fails.
    EXPECT_EQ(check_daemon_status(session.host).error(), "HOME is not set");
  }
}

// Sync rewrites the configuration and restarts the agent when the URL differs, and does nothing
// otherwise.
TEST(BackendSync, RewritesAndRestartsOnlyWhenTheUrlChanged) {
  PairingSession session;
  session.make_folders();
  ASSERT_TRUE(atomic_replace(session.path(kConfig),
                             byte_view(R"({"backend_url":"wss://old.example/api/daemon/stream","daemon_id":"d-1","extra":1})")));

  ASSERT_TRUE(sync_backend_url(session.host, "wss://new.example/api/daemon/stream"));
  // The rewrite keeps only daemon_id and backend_url, in this order, dropping "extra".
  EXPECT_EQ(session.config(), "{\n  \"daemon_id\": \"d-1\",\n  \"backend_url\": \"wss://new.example/api/daemon/stream\"\n}");
  // The restart runs as an inherited command, unlike the captured print and id calls.
  EXPECT_EQ(session.runner.lines().back(), "inherited launchctl kickstart -k gui/501/com.tessaline.agentd");

  const auto calls = session.runner.calls().size();
  ASSERT_TRUE(sync_backend_url(session.host, "wss://new.example/api/daemon/stream"));
  // With the same URL, no command runs at all; the runner's call count is unchanged.
  EXPECT_EQ(session.runner.calls().size(), calls);

  // A failed restart keeps the new URL.
  session.runner.on({"launchctl", "kickstart"}, Fake::exits(113));
  // The kickstart fails after the file is already rewritten, so the new URL stays.
  EXPECT_EQ(sync_backend_url(session.host, "wss://third.example/api/daemon/stream").error(),
            "launchctl kickstart failed \u2014 is the daemon installed?");
  EXPECT_THAT(session.config(), HasSubstr("third.example"));

  // Unreadable or unparsable files are left as they are.
  ASSERT_TRUE(atomic_replace(session.path(kConfig), byte_view(R"({"daemon_id":1,"backend_url":"u"})")));
  // A daemon_id that is a number fails parsing with a typed error, and the file is not rewritten.
  EXPECT_EQ(sync_backend_url(session.host, "wss://x/api/daemon/stream").error(), "member \"daemon_id\" is a number, not a string");
  std::filesystem::remove(session.path(kConfig));
  // A missing configuration reports the operating-system error as it stands.
  EXPECT_EQ(sync_backend_url(session.host, "wss://x/api/daemon/stream").error(), "No such file or directory (os error 2)");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // 07777 + 1 lies outside the permission bits, so a stat failure never equals an expected mode.
  if (::stat(path.c_str(), &info) != 0) return 07777 + 1;  // no mode can match
  return info.st_mode & 07777;
}

// Folders this call creates get 0700; folders that were already there keep their 0755.
TEST(DaemonLogs, CreatesTheMissingLogFolderAndOpensIt) {
  const struct {
    const char* name;
    std::vector<std::string> existing;  // folders there before, mode 0755
    std::vector<std::pair<std::string, mode_t>> modes;
  } cases[] = {
      {"before any install", {}, {{"Library", 0700}, {"Library/Logs", 0700}, {"Library/Logs/Tessaline", 0700}}},
      {"the user's own Library",
       {"Library"},
       {{"Library", 0755}, {"Library/Logs", 0700}, {"Library/Logs/Tessaline", 0700}}},
      {"after an install", {"Library/Logs/Tessaline"}, {{"Library/Logs/Tessaline", 0755}}},
  };
  for (const auto& c : cases) {
    PairingSession session;
    for (const auto& folder : c.existing) {
      std::filesystem::create_directories(session.path(folder));
      ::chmod(session.path(folder).c_str(), 0755);
    }
    // A zero umask makes created modes exactly what the code asks for; the old umask is restored
    // right after.
    const mode_t old_umask = ::umask(0);
    const auto opened = open_daemon_logs(session.host);
    ::umask(old_umask);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    // The opener is called once, with the log folder.
    EXPECT_EQ(session.opener.opened(), std::vector<std::string>{session.path("Library/Logs/Tessaline").native()})
        << c.name;
    for (const auto& [folder, mode] : c.modes) {
      EXPECT_EQ(mode_of(session.path(folder)), mode) << c.name << ": " << folder;
    }
  }
}

TEST(DaemonLogs, FailsWhenTheFolderCannotBeMadeTheOpenerCannotStartOrThereIsNoHome) {
  PairingSession session;
  // A failing opener still leaves the folder created, as the next check shows.
  session.opener.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(open_daemon_logs(session.host).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_directory(session.path("Library/Logs/Tessaline")));

  PairingSession blocked;
  // A plain file at "Library" makes folder creation fail with "Not a directory", and the opener is
  // never called.
  ASSERT_TRUE(atomic_replace(blocked.path("Library"), byte_view("a file where the folder goes")));
  EXPECT_EQ(open_daemon_logs(blocked.host).error(), "Not a directory (os error 20)");
  EXPECT_TRUE(blocked.opener.opened().empty());

  // The first session is reused; without HOME no path can be built.
  session.env.unset("HOME");
  EXPECT_EQ(open_daemon_logs(session.host).error(), "HOME is not set");
}

}  // namespace
}  // namespace tessaline::daemon_manager
