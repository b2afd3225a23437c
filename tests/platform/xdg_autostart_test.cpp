/*
 * Tests the XDG autostart support against temporary folders. It covers how the autostart folders
 * are found from the environment and whether the session would start an entry given what the
 * user's and the system's folders hold. It checks that switching autostart off and on touches only
 * the user's folder, and that failures are reported. Each case builds a fresh Session, fills its
 * files, and asks for AutostartPlaces from that Session's environment. The last test runs GLib's
 * own Exec parsing over the generated entries to check that the argv comes back as exactly the
 * program path.
 */
#include "platform/linux/xdg_autostart.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "test_support.h"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;
using testing::shown;
using testing::TempDir;

// The one file name looked for in every folder. As the cases show, a file of this name in the
// user's folder decides over the system folders, and one in the first system folder decides over
// the second.
constexpr const char* kFile = "tessaline-launch-agents.desktop";

// The package's system entry: a Desktop Entry with Exec and no Hidden key, so on its own it
// starts.
const std::string kSystemEntry =
    "[Desktop Entry]\nType=Application\nName=Tessaline launch agents\nExec=/usr/libexec/tessaline/launchctl "
    "bootstrap-login\nNoDisplay=true\n";
// What switching on writes to the user's folder when no system entry would start the program; the
// switching test compares the user file to it byte for byte.
const std::string kEnabledCopy = agent_loader_entry("Tessaline", "/opt/t/libexec/launchctl");

// FailuresSayWhatAndChangeNothing passes an empty enabled_copy, which leaves nothing to write, so
// missing_reason becomes the error.
AutostartEntry agent_entry(std::string enabled_copy = kEnabledCopy) {
  return AutostartEntry{.file_name = kFile,
                        .name = "Tessaline launch agents",
                        .enabled_copy = std::move(enabled_copy),
                        .missing_reason = "launchctl is not installed"};
}

// A user's session: ~/.config/autostart and two system folders, each filled as a case says.
struct Session {
  TempDir root;
  // Holds the variables that AutostartPlaces::from reads, so each Session sees only its own HOME
  // and XDG_CONFIG_DIRS.
  Environment env;
  Session() {
    env.set("HOME", (root.path() / "home").native());
    // The relative entry in the middle is dropped by the base directory rules, so etc1 and etc2
    // stay the first and second system folders that system(1) and system(2) name.
    env.set("XDG_CONFIG_DIRS",
            (root.path() / "etc1").native() + ":relative/ignored:" + (root.path() / "etc2").native());
  }
  AutostartPlaces places() const {
    auto places = AutostartPlaces::from(env);
    EXPECT_TRUE(places) << places.error();
    return *places;
  }
  fs::path user() const { return root.path() / "home/.config/autostart" / kFile; }
  fs::path system(int n) const { return root.path() / ("etc" + std::to_string(n)) / "autostart" / kFile; }
  // A nullopt text writes no file and creates no folder, so "nothing anywhere" leaves no autostart
  // folder at all.
  void put(const fs::path& path, const std::optional<std::string>& text) const {
    if (!text) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *text;
  }
  std::optional<std::string> read(const fs::path& path) const {
    auto text = read_file_text(path);
    if (!text) return std::nullopt;
    return *text;
  }
};

TEST(XdgAutostart, ReadsWhatTheSessionWouldStart) {
  const std::optional<std::string> none;
  const std::string hidden = "[Desktop Entry]\nType=Application\nName=x\nHidden=true\n";
  struct Case {
    const char* name;
    std::optional<std::string> user, system1, system2;
    bool starts;
  };
  // A user file that is not a usable desktop entry (no group, another group only, no Exec) still
  // decides for the name and hides the system entry, so those cases expect false.
  const Case cases[] = {
      {"nothing anywhere", none, none, none, false},
      {"the package's entry", none, kSystemEntry, none, true},
      {"the package's entry in the second system folder", none, none, kSystemEntry, true},
      {"the first system folder hides the second", none, hidden, kSystemEntry, false},
      {"the user's Hidden override", hidden, kSystemEntry, none, false},
      {"Hidden with blanks around the sign", "[Desktop Entry]\nName=x\nExec=a\nHidden = true\n", kSystemEntry, none,
       false},
      {"Hidden=false starts", "[Desktop Entry]\nName=x\nExec=a\nHidden=false\n", none, none, true},
      {"GNOME's switch off", kSystemEntry + "X-GNOME-Autostart-enabled=false\n", kSystemEntry, none, false},
      {"GNOME's switch on", kSystemEntry + "X-GNOME-Autostart-enabled=true\n", none, none, true},
      {"our enabled copy, no system entry", kEnabledCopy, none, none, true},
      {"a user file that is not a desktop entry", "just text\n", kSystemEntry, none, false},
      {"a user file with another group only", "[Other]\nExec=a\n", kSystemEntry, none, false},
      {"a user entry without Exec", "[Desktop Entry]\nName=x\n", kSystemEntry, none, false},
      {"a Hidden key of another group does not count", "[Other]\nHidden=true\n\n" + kSystemEntry, none, none, true},
  };
  for (const auto& c : cases) {
    Session s;
    s.put(s.user(), c.user);
    s.put(s.system(1), c.system1);
    s.put(s.system(2), c.system2);
    // An error here means the folders could not be read, which is distinct from an answer of
    // false.
    const auto starts = autostart_enabled(s.places(), agent_entry());
    ASSERT_TRUE(starts) << c.name << ": " << starts.error();
    EXPECT_EQ(*starts, c.starts) << c.name;
  }
}

TEST(XdgAutostart, FindsTheFoldersByTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> home, config_home, config_dirs;
    std::string user;  // "error": no folder
    std::vector<std::string> system;
  };
  // Relative or empty XDG values are treated as unset and fall back to the defaults. An absolute
  // XDG_CONFIG_HOME is enough without HOME, and only with neither is there no user folder.
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h/.config/autostart", {"/etc/xdg/autostart"}},
      {"/h", "/c", "/a:/b", "/c/autostart", {"/a/autostart", "/b/autostart"}},
      {"/h", "relative", "relative:", "/h/.config/autostart", {"/etc/xdg/autostart"}},
      {"/h", "", "", "/h/.config/autostart", {"/etc/xdg/autostart"}},
      {std::nullopt, "/c", std::nullopt, "/c/autostart", {"/etc/xdg/autostart"}},
      {std::nullopt, std::nullopt, std::nullopt, "error", {}},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.home) env.set("HOME", *c.home);
    if (c.config_home) env.set("XDG_CONFIG_HOME", *c.config_home);
    if (c.config_dirs) env.set("XDG_CONFIG_DIRS", *c.config_dirs);
    const auto places = AutostartPlaces::from(env);
    const std::string label = c.home.value_or("(no HOME)") + " " + c.config_home.value_or("-");
    if (c.user == "error") {
      EXPECT_FALSE(places) << label;
      continue;
    }
    ASSERT_TRUE(places) << label << ": " << places.error();
    EXPECT_EQ(places->user_dir.native(), c.user) << label;
    std::vector<std::string> system;
    for (const auto& dir : places->system_dirs) system.push_back(dir.native());
    EXPECT_EQ(system, c.system) << label;
  }
}

// Off and back on again, from each starting state: what the user's folder holds after each
// step, and that the system's entry is never written.
TEST(XdgAutostart, SwitchingOffAndOnIsReversibleAndLeavesTheSystemEntryAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::optional<std::string> user_before;
    bool user_file_when_off;  // the Hidden override
    bool user_file_when_on;   // the enabled copy
  };
  // With a starting system entry, off writes a Hidden override (replacing any hand-made one) and
  // on removes the user file. With none, or with one already Hidden, off removes the user file and
  // on writes kEnabledCopy.
  const Case cases[] = {
      {"with the package's entry", kSystemEntry, std::nullopt, true, false},
      {"with the package's entry and a hand-made override", kSystemEntry,
       kSystemEntry + "X-GNOME-Autostart-enabled=false\n", true, false},
      {"without a system entry", std::nullopt, std::nullopt, false, true},
      {"with a system entry that is off", kSystemEntry + "Hidden=true\n", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    Session s;
    s.put(s.system(1), c.system);
    s.put(s.user(), c.user_before);
    struct stat before {};
    // The system file's modification time is taken now so that a rewrite with the same text is
    // still caught below.
    const bool has_system = ::stat(s.system(1).c_str(), &before) == 0;

    // Each direction is taken twice, each time from the state the previous step left, so both the
    // change and its undoing are checked.
    for (const bool on : {false, true, false, true}) {
      const std::string step = std::string(c.name) + (on ? ", on" : ", off");
      const auto set = set_autostart(s.places(), agent_entry(), on);
      ASSERT_TRUE(set) << step << ": " << set.error();
      const auto read = autostart_enabled(s.places(), agent_entry());
      ASSERT_TRUE(read) << step;
      EXPECT_EQ(*read, on) << step;
      const auto user = s.read(s.user());
      EXPECT_EQ(user.has_value(), on ? c.user_file_when_on : c.user_file_when_off) << step;
      if (user && on) {
        EXPECT_EQ(*user, kEnabledCopy) << step;
      } else if (user) {
        // The newlines on both sides require Hidden=true to be a line of its own.
        EXPECT_NE(user->find("\nHidden=true\n"), std::string::npos) << step << ": " << shown(*user);
      }
    }
    if (has_system) {
      struct stat after {};
      ASSERT_EQ(::stat(s.system(1).c_str(), &after), 0) << c.name;
      EXPECT_EQ(s.read(s.system(1)), c.system) << c.name;
      // Both seconds and nanoseconds are compared; equal text alone would not show that the file
      // was never rewritten.
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.name;
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
    }
  }
}

TEST(XdgAutostart, FailuresSayWhatAndChangeNothing) {
  {
    // Nothing installed that could start it, and no copy to write.
    Session s;
    // Neither an installed entry nor a copy to write: the call fails with missing_reason and does
    // not even create the autostart folder.
    const auto set = set_autostart(s.places(), agent_entry(""), true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "launchctl is not installed");
    EXPECT_FALSE(fs::exists(s.user().parent_path()));
  }
  {
    // A file where the autostart folder should be.
    Session s;
    // A plain file where the autostart folder belongs: the OS error reaches the message and the
    // file is left as it was.
    s.put(s.root.path() / "home/.config/autostart", "not a folder");
    const auto set = set_autostart(s.places(), agent_entry(), true);
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("Not a directory (os error 20)"), std::string::npos) << set.error();
    EXPECT_EQ(s.read(s.root.path() / "home/.config/autostart"), "not a folder");
  }
}

// What GLib's launcher does with an Exec value: the string escapes, then %% for a percent sign,
// then the quoting rules.
std::optional<std::vector<std::string>> launched_argv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  // Data that is not a key file, or a missing Exec, gives nullopt, which compares unequal to any
  // expected argv.
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // g_key_file_get_string has already undone the key file's string escapes such as \s and \\.
    if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      std::string command;
      // Keeps the first of each %% and skips the second, so "100%%" becomes "100%"; any other %
      // code such as %u is copied unchanged.
      for (const char* p = exec; *p != '\0'; ++p) {
        command += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
      }
      g_free(exec);
      gchar** argv = nullptr;
      // Shell quoting comes last; a parse failure also leaves nullopt.
      if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
        out.emplace();
        for (gchar** a = argv; *a != nullptr; ++a) out->push_back(*a);
        g_strfreev(argv);
      }
    }
  }
  g_key_file_free(file);
  return out;
}

TEST(XdgAutostart, TheExecLineStartsExactlyTheProgramWhateverItsPath) {
  // Paths with blanks, quotes, shell metacharacters, backslashes, percent codes, a tab, a newline
  // and non-ASCII UTF-8 bytes.
  const char* paths[] = {
      "/usr/bin/tessaline",
      "/home/a b/Tessaline Build/tessaline",
      "/opt/it's/\"quoted\"/tessaline",
      "/opt/$HOME/`id`/tessaline",
      "/opt/back\\slash/100%/%u/tessaline",
      "/opt/escaped\\$HOME/two\\\\back\\\"slashes/tessaline",
      "/opt/semi;colon&amp|pipe*star?#hash~(paren)<in>/tessaline",
      "/opt/tab\there/new\nline/tessaline",
      "/opt/\xC3\xA9t\xC3\xA9/tessaline",
  };
  for (const char* path : paths) {
    const std::string entry = app_autostart_entry("Tessaline", "com.tessaline.agent", path);
    // The generated entry must itself count as one that starts, and it must launch exactly one
    // argument, the path.
    EXPECT_TRUE(autostart_entry_starts(entry)) << shown(path);
    EXPECT_EQ(launched_argv(entry), (std::vector<std::string>{path})) << shown(path) << "\n" << shown(entry, 400);
    // The loader entry must give the path and then the single argument bootstrap-login.
    const auto loader = launched_argv(agent_loader_entry("Tessaline", path));
    EXPECT_EQ(loader, (std::vector<std::string>{path, "bootstrap-login"})) << shown(path);
  }
}

}  // namespace
}  // namespace tessaline::platform
