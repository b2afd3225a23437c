/*
 * Checks the launchd definition's renderer and writer against an Environment. It pins the exact
 * lines of the rendered text, the environment entries that overrides add or change, and the XML
 * escaping of every value. It also checks that a write leaves an identical file untouched.
 * lines_of and environment_keys split the text so tests can compare whole lines and the
 * EnvironmentVariables keys in order. write_launchd_plist's boolean reads as "the file already
 * matched": false after writing, true when nothing changed, and an error when HOME is unset or the
 * LaunchAgents folder is absent.
 */
#include "daemon_manager/launch_agent.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_testing.h"
#include "support/files.h"

namespace tessaline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DaemonSession;

// Splits at each line feed and drops it; `start` ends just past the last feed, so text whose final
// line lacks one loses that line and fails the check, while empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return lines;
}

// The EnvironmentVariables dict's keys, in order.
std::vector<std::string> environment_keys(const std::string& plist) {
  const auto lines = lines_of(plist);
  std::vector<std::string> keys;
  bool inside = false;
  for (const auto& line : lines) {
    if (line == "    <key>EnvironmentVariables</key>") inside = true;
    if (inside && line == "    </dict>") break;
    // Keys sit at eight spaces: "        <key>" is 13 characters and "</key>" is 6, so "
    // <key>HOME</key>" (23 characters) yields substr(13, 4) = "HOME". The first four-space </dict>
    // after the EnvironmentVariables key ends the scan, so keys of later dicts are never
    // collected.
    if (inside && line.rfind("        <key>", 0) == 0) keys.push_back(line.substr(13, line.size() - 19));
  }
  return keys;
}

TEST(LaunchAgent, RendersTheTemplateForTheSession) {
  Environment env;
  env.set("HOME", "/Users/a");
  const auto plist = daemon_manager::render_launchd_plist(env);
  ASSERT_TRUE(plist) << plist.error();
  const auto lines = lines_of(*plist);
  ASSERT_EQ(lines.size(), 65u);  // the 63 lines of the template and the two of the HOME entry
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1],
            R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[24], "    <key>Label</key>");
  EXPECT_EQ(lines[25], "    <string>com.tessaline.agentd</string>");
  EXPECT_EQ(lines[29], "        <string>/Users/a/Library/Application Support/Tessaline/bin/tessaline-agentd</string>");
  EXPECT_EQ(lines[30], "        <string>run</string>");
  EXPECT_THAT(*plist, HasSubstr("        <key>HOME</key>\n        <string>/Users/a</string>\n        <key>PATH</key>\n"
                                "        <string>/Users/a/.local/bin:/Users/a/bin:/opt/homebrew/bin:/opt/homebrew/sbin:"
                                "/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"));
  EXPECT_THAT(*plist, HasSubstr("    <key>StandardOutPath</key>\n    <string>/Users/a/Library/Logs/Tessaline/agentd.out.log</string>\n"
                                "    <key>StandardErrorPath</key>\n    <string>/Users/a/Library/Logs/Tessaline/agentd.err.log</string>\n"));
  // KeepAlive with SuccessfulExit false is what the journey tests rely on: a clean exit is left
  // alone, while a crash is restarted no sooner than the 10-second ThrottleInterval.
  EXPECT_THAT(*plist, HasSubstr("    <key>KeepAlive</key>\n    <dict>\n        <key>SuccessfulExit</key>\n        <false/>\n"));
  EXPECT_THAT(*plist, HasSubstr("    <key>ThrottleInterval</key>\n    <integer>10</integer>\n"));
  EXPECT_EQ(lines.back(), "</plist>");
  EXPECT_THAT(*plist, Not(HasSubstr("__")));
}

TEST(LaunchAgent, EnvironmentEntriesFollowTheOverrides) {
  const struct {
    std::map<std::string, std::string> vars;
    std::vector<std::string> keys;
    std::string expected;  // a fragment of the definition
  } cases[] = {
      {{}, {"HOME", "PATH"}, "<string>/Users/a/.local/bin:"},
      {{{"TESSALINE_AGENTD_TOKEN_FILE", " /tmp/t "}},
       {"HOME", "TESSALINE_AGENTD_TOKEN_FILE", "PATH"},
       "        <key>TESSALINE_AGENTD_TOKEN_FILE</key>\n        <string>/tmp/t</string>\n        <key>PATH</key>"},
      {{{"TESSALINE_LAUNCHD_PATH_ENV", "  /opt/x/bin:/usr/bin  "}}, {"HOME", "PATH"},
       "        <key>PATH</key>\n        <string>/opt/x/bin:/usr/bin</string>"},
      {{{"TESSALINE_LAUNCHD_LABEL", "com.example.test"}}, {"HOME", "PATH"}, "<string>com.example.test</string>"},
      // Values are escaped, so a path with "&" still makes a well-formed definition.
      {{{"TESSALINE_AGENTD_TOKEN_FILE", "/tmp/a&b<c>"}},
       {"HOME", "TESSALINE_AGENTD_TOKEN_FILE", "PATH"},
       "<string>/tmp/a&amp;b&lt;c&gt;</string>"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", "/Users/a");
    for (const auto& [name, value] : c.vars) env.set(name, value);
    const auto plist = daemon_manager::render_launchd_plist(env);
    ASSERT_TRUE(plist) << plist.error();
    // The expected fragment doubles as the case's name on failure. The token-file override puts
    // its key between HOME and PATH with its padding trimmed; PATH and label overrides change only
    // a value and leave the keys HOME, PATH.
    EXPECT_EQ(environment_keys(*plist), c.keys) << c.expected;
    EXPECT_THAT(*plist, HasSubstr(c.expected));
  }
}

TEST(LaunchAgent, EscapesTheHomeFolderEverywhereItGoes) {
  Environment env;
  env.set("HOME", "/home/R&D");
  const auto plist = daemon_manager::render_launchd_plist(env);
  ASSERT_TRUE(plist);
  EXPECT_THAT(*plist, HasSubstr("<string>/home/R&amp;D/Library/Application Support/Tessaline/bin/tessaline-agentd</string>"));
  EXPECT_THAT(*plist, HasSubstr("<key>HOME</key>\n        <string>/home/R&amp;D</string>"));
  EXPECT_THAT(*plist, HasSubstr("<string>/home/R&amp;D/Library/Logs/Tessaline/agentd.out.log</string>"));
  // Any unescaped occurrence fails here, not just one in the three places checked above.
  EXPECT_THAT(*plist, Not(HasSubstr("R&D")));
}

TEST(LaunchAgent, WritesOnlyWhenTheContentChanges) {
  DaemonSession session;
  const auto plist = session.path("Library/LaunchAgents/com.tessaline.agentd.plist");

  // No LaunchAgents folder yet: an I/O error, and nothing is created.
  const auto missing = daemon_manager::write_launchd_plist(session.env);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory (os error 2)"));
  // The failed write must not create the missing folder along the way.
  EXPECT_FALSE(std::filesystem::exists(session.path("Library/LaunchAgents")));

  session.make_folders();
  // false means the file was written; the next call finds identical content and answers true.
  EXPECT_EQ(daemon_manager::write_launchd_plist(session.env), false);
  struct stat first {};
  ASSERT_EQ(::stat(plist.c_str(), &first), 0);
  EXPECT_EQ(daemon_manager::write_launchd_plist(session.env), true);
  struct stat second {};
  ASSERT_EQ(::stat(plist.c_str(), &second), 0);
  // The same inode and the same modification nanoseconds show the second call neither swapped nor
  // rewrote the file.
  EXPECT_EQ(second.st_ino, first.st_ino);  // not replaced
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // A file edited by hand is put back.
  ASSERT_TRUE(atomic_replace(plist, byte_view("<plist/>")));
  // Content that differs from the rendering counts as a change, so the file is written again and
  // the call returns false.
  EXPECT_EQ(daemon_manager::write_launchd_plist(session.env), false);
  EXPECT_EQ(read_file_text(plist).value(), daemon_manager::render_launchd_plist(session.env).value());

  // A new label writes a file of its own and leaves the old one.
  session.env.set("TESSALINE_LAUNCHD_LABEL", "com.example.test");
  // The file name follows the label, so the override writes com.example.test.plist and leaves the
  // default-label file in place.
  EXPECT_EQ(daemon_manager::write_launchd_plist(session.env), false);
  EXPECT_TRUE(std::filesystem::exists(session.path("Library/LaunchAgents/com.example.test.plist")));
  EXPECT_TRUE(std::filesystem::exists(plist));
}

TEST(LaunchAgent, WithoutHomeNothingIsWritten) {
  Environment env;
  const auto written = daemon_manager::write_launchd_plist(env);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "HOME is not set");
}

}  // namespace
}  // namespace tessaline
