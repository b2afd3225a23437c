/*
 * Tests remove_daemon against an installed, paired agent set up in a temporary home.
 * InstalledAgent writes the agent's files, two tokens under kCredentialService and one foreign
 * item, answers `id -u` with 501, and lets a test choose how `launchctl print` replies before
 * removal. The error texts show removal steps in order: stop and unload the agent, delete its
 * LaunchAgent definition, delete its executable, delete its token, delete agentd.json. A failing
 * step ends the removal, and the error lists what was done and what was left. Afterwards files()
 * lists everything left under HOME for comparison with kLeftWithLogs or kLeftWithoutLogs.
 */
#include "daemon_manager/removal.h"

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_manager/pairing.h"
#include "daemon_testing.h"

namespace tessaline::daemon_manager {
namespace {

namespace fs = std::filesystem;
using testing::DaemonSession;
using Fake = FakeProcessRunner;
using Files = std::set<std::string>;

// The line the runner records when removal boots the agent out.
constexpr const char* kBootout = "captured launchctl bootout gui/501/com.tessaline.agentd";

// An installed, paired agent beside things that are not its own: another agent's definition
// and another program's item in the credential store.
struct InstalledAgent : DaemonSession {
  // Tokens for daemon-1 and daemon-2 sit under the agent's service while the configuration names
  // only daemon-2; removal must delete both.
  InstalledAgent() {
    make_folders();
    for (const char* file : {"Library/Application Support/Tessaline/bin/tessaline-agentd",
                             "Library/Application Support/Tessaline/bin/tessaline-agentd.previous",
                             "Library/Application Support/Tessaline/bin/tessaline-agentd.download",
                             "Library/Application Support/Tessaline/bin/tessaline-agentd.download.json",
                             "Library/LaunchAgents/com.tessaline.agentd.plist",
                             "Library/LaunchAgents/org.example.other.plist",
                             "Library/Logs/Tessaline/agentd.out.log", "Library/Logs/Tessaline/agentd.err.log"}) {
      // Besides the executable, its .previous, .download and .download.json files are written so
      // removal can be checked for each.
      home.write(file, "x");
    }
    home.write("Library/Application Support/Tessaline/agentd.json",
               R"({"backend_url": "wss://a.example/ws", "daemon_id": "daemon-2"})");
    EXPECT_TRUE(credentials.store(kCredentialService, "daemon-1", "token-of-an-earlier-pairing"));
    EXPECT_TRUE(credentials.store(kCredentialService, "daemon-2", "token-now"));
    // The same account under another service must survive removal.
    EXPECT_TRUE(credentials.store("org.example.other", "daemon-2", "not ours"));
    runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
    runner.otherwise(Fake::exits(0));
  }
  // Loaded until the bootout, gone after it.
  void loaded_until_bootout() {
    runner.on({"launchctl", "print"}, Fake::exits(0));
    runner.on({"launchctl", "print"}, Fake::exits(113));
  }
  void not_loaded() { runner.on({"launchctl", "print"}, Fake::exits(113)); }

  // Every file and folder under HOME, relative.
  Files files() const {
    Files out;
    // Folders appear as well as files, so leftover empty folders are caught.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      out.insert(fs::relative(entry.path(), home.path()).native());
    }
    return out;
  }
  bool called(const std::string& line) const {
    const auto lines = runner.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// What removal leaves when logs are kept: shared Library folders, the other agent's definition and
// the two logs; the emptied Tessaline folder under Application Support is gone.
const Files kLeftWithLogs = {"Library",
                             "Library/Application Support",
                             "Library/LaunchAgents",
                             "Library/LaunchAgents/org.example.other.plist",
                             "Library/Logs",
                             "Library/Logs/Tessaline",
                             "Library/Logs/Tessaline/agentd.err.log",
                             "Library/Logs/Tessaline/agentd.out.log"};
// Without logs, Library/Logs/Tessaline is removed, but Library/Logs itself stays.
const Files kLeftWithoutLogs = {"Library", "Library/Application Support", "Library/LaunchAgents",
                                "Library/LaunchAgents/org.example.other.plist", "Library/Logs"};

TEST(RemoveDaemon, LeavesNothingOfTheAgentButWhatWasAskedToStay) {
  struct Case {
    const char* name;
    bool loaded;
    bool keep_logs;
    Files left;
  };
  const Case cases[] = {
      {"loaded, logs kept", true, true, kLeftWithLogs},
      {"loaded, logs deleted", true, false, kLeftWithoutLogs},
      {"not loaded, logs kept", false, true, kLeftWithLogs},
  };
  for (const auto& c : cases) {
    InstalledAgent agent;
    // Chooses the print replies, which decide whether a bootout runs.
    c.loaded ? agent.loaded_until_bootout() : agent.not_loaded();
    const auto removed = remove_daemon(agent.host, RemovalRequest{.keep_logs = c.keep_logs});
    ASSERT_TRUE(removed) << c.name << ": " << removed.error();
    EXPECT_EQ(agent.files(), c.left) << c.name;
    // Bootout runs only when print reported the agent loaded.
    EXPECT_EQ(agent.called(kBootout), c.loaded) << c.name;
    // Every token of the agent, this pairing's and an earlier one's; another program's stays.
    EXPECT_FALSE(agent.credentials.contains(kCredentialService, "daemon-1")) << c.name;
    EXPECT_FALSE(agent.credentials.contains(kCredentialService, "daemon-2")) << c.name;
    // Only the foreign item of "org.example.other" is left in the store.
    EXPECT_EQ(agent.credentials.total_items(), 1u) << c.name;
  }
}

TEST(RemoveDaemon, WithTheTokenFileOverrideDeletesThatFileAndLeavesTheStoreAlone) {
  InstalledAgent agent;
  agent.not_loaded();
  const auto token_file = agent.home.write("secrets/agentd.token", "token-now");
  agent.env.set("TESSALINE_AGENTD_TOKEN_FILE", token_file.native());
  // Any store removal would fail, so success proves the store was never asked.
  agent.credentials.fail_remove("the store must not be asked");
  const auto removed = remove_daemon(agent.host, {});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(token_file));
  // Only the token file goes; its folder stays.
  EXPECT_TRUE(fs::exists(token_file.parent_path()));
}

TEST(RemoveDaemon, NothingInstalledIsNothingToDo) {
  DaemonSession session;
  session.runner.on({"id", "-u"}, Fake::exits(0, "501\n"));
  session.runner.on({"launchctl", "print"}, Fake::exits(113));
  const auto removed = remove_daemon(session.host, RemovalRequest{.keep_logs = false});
  ASSERT_TRUE(removed) << removed.error();
  // With nothing installed, removal succeeds and creates nothing under HOME.
  EXPECT_TRUE(fs::is_empty(session.home.path()));
}

TEST(RemoveDaemon, AFolderTheUserPutSomethingInStays) {
  InstalledAgent agent;
  agent.not_loaded();
  agent.home.write("Library/Application Support/Tessaline/notes.txt", "mine");
  ASSERT_TRUE(remove_daemon(agent.host, {}));
  // The user's file keeps the Tessaline folder, while the agent's own files and bin are removed.
  EXPECT_TRUE(fs::exists(agent.path("Library/Application Support/Tessaline/notes.txt")));
  EXPECT_FALSE(fs::exists(agent.path("Library/Application Support/Tessaline/agentd.json")));
  EXPECT_FALSE(fs::exists(agent.path("Library/Application Support/Tessaline/bin")));
}

// A step that fails ends the removal: the answer names it, what was done and what was not, the
// files of the later steps are still there, and asking again once the cause is gone finishes.
TEST(RemoveDaemon, AFailingStepIsReportedWithWhatItLeft) {
  const std::string stop = "stop and unload the agent";
  struct Case {
    const char* name;
    std::function<void(InstalledAgent&)> arrange;
    std::function<void(InstalledAgent&)> clear;
    std::string error;
    Files still_there;
  };
  const Case cases[] = {
      {"bootout refused",
       [](InstalledAgent& a) {
         a.runner.on({"launchctl", "print"}, Fake::exits(0));
         // print keeps answering loaded and bootout fails; the error carries its stderr without
         // the line feed.
         a.runner.on({"launchctl", "bootout"}, Fake::exits(5, "", "Boot-out failed: 5: Input/output error\n"));
       },
       [](InstalledAgent& a) {
         a.runner.on({"launchctl", "print"}, Fake::exits(113));
       },
       "stop and unload the agent failed: launchctl bootout failed: Boot-out failed: 5: Input/output error; "
       "left as it was: delete its LaunchAgent definition, delete its executable, delete its token, delete agentd.json",
       {"Library/LaunchAgents/com.tessaline.agentd.plist", "Library/Application Support/Tessaline/bin/tessaline-agentd",
        "Library/Application Support/Tessaline/agentd.json"}},
      {"the job never leaves",
       [](InstalledAgent& a) { a.runner.on({"launchctl", "print"}, Fake::exits(0)); },
       [](InstalledAgent& a) { a.runner.on({"launchctl", "print"}, Fake::exits(113)); },
       "stop and unload the agent failed: it is still loaded after launchctl bootout; left as it was: delete its "
       "LaunchAgent definition, delete its executable, delete its token, delete agentd.json",
       {"Library/LaunchAgents/com.tessaline.agentd.plist"}},
      {"the executable cannot be deleted",
       [](InstalledAgent& a) {
         a.not_loaded();
         fs::remove(a.path("Library/Application Support/Tessaline/bin/tessaline-agentd"));
         // A non-empty folder at the executable path makes its deletion fail with "Is a
         // directory".
         fs::create_directories(a.path("Library/Application Support/Tessaline/bin/tessaline-agentd/inside"));
       },
       [](InstalledAgent& a) { fs::remove_all(a.path("Library/Application Support/Tessaline/bin/tessaline-agentd")); },
       "delete its executable failed: HOME/Library/Application Support/Tessaline/bin/tessaline-agentd"
       ": Is a directory (os error 21); done before it: stop and unload the agent, delete its LaunchAgent "
           "definition; left as it was: delete its token, delete agentd.json",
       {"Library/Application Support/Tessaline/agentd.json"}},
      {"the credential store fails",
       [](InstalledAgent& a) {
         a.not_loaded();
         a.credentials.fail_remove("the keyring is locked");
       },
       [](InstalledAgent& a) { a.credentials.clear_remove_failure(); },
       "delete its token failed: the keyring is locked; done before it: stop and unload the agent, delete its "
       "LaunchAgent definition, delete its executable; left as it was: delete agentd.json",
       {"Library/Application Support/Tessaline/agentd.json"}},
  };
  for (const auto& c : cases) {
    InstalledAgent agent;
    c.arrange(agent);
    const auto removed = remove_daemon(agent.host, {});
    ASSERT_FALSE(removed) << c.name;
    std::string error = removed.error();
    // The temporary home path is swapped for "HOME" once, so the expected text does not depend on
    // where the test runs.
    if (const auto at = error.find(agent.home.path().native()); at != std::string::npos) {
      error.replace(at, agent.home.path().native().size(), "HOME");
    }
    EXPECT_EQ(error, c.error) << c.name;
    const Files files = agent.files();
    // Only checks that the listed files remain; files of earlier, finished steps are not checked
    // here.
    for (const auto& file : c.still_there) EXPECT_TRUE(files.count(file)) << c.name << ": " << file;

    c.clear(agent);
    // An empty request keeps the logs, so the retry must leave exactly kLeftWithLogs.
    const auto again = remove_daemon(agent.host, {});
    ASSERT_TRUE(again) << c.name << ": " << again.error();
    EXPECT_EQ(agent.files(), kLeftWithLogs) << c.name;
  }
}

}  // namespace
}  // namespace tessaline::daemon_manager
