/*
 * Tests how daemon_paths builds every location from HOME and how the launchd label and the
 * token-file override are read from the environment. Each case builds its own Environment with
 * `with`, holding only the variables listed. A HOME that is missing or not UTF-8 makes every
 * folder and file path fail with the same error, while the label and the token file are read
 * without HOME.
 */
#include "daemon_manager/paths.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaline {
namespace {

using testing::shown;

// An empty list gives an Environment with no HOME at all.
Environment with(std::initializer_list<std::pair<const char*, std::string>> vars) {
  Environment env;
  for (const auto& [name, value] : vars) env.set(name, value);
  return env;
}

TEST(DaemonPaths, FilesSitUnderHomeWithOneSeparator) {
  // A trailing slash on HOME must not produce a doubled separator in any path.
  for (const std::string home : {"/Users/a", "/Users/a/"}) {
    const Environment env = with({{"HOME", home}});
    EXPECT_EQ(daemon_paths::binary_path(env)->native(), "/Users/a/Library/Application Support/Tessaline/bin/tessaline-agentd")
        << home;
    EXPECT_EQ(daemon_paths::bin_dir(env)->native(), "/Users/a/Library/Application Support/Tessaline/bin");
    EXPECT_EQ(daemon_paths::agentd_config_path(env)->native(), "/Users/a/Library/Application Support/Tessaline/agentd.json");
    EXPECT_EQ(daemon_paths::log_dir(env)->native(), "/Users/a/Library/Logs/Tessaline");
    EXPECT_EQ(daemon_paths::launch_agents_dir(env)->native(), "/Users/a/Library/LaunchAgents");
    EXPECT_EQ(daemon_paths::plist_path(env)->native(), "/Users/a/Library/LaunchAgents/com.tessaline.agentd.plist");
  }
  // An empty HOME is used as it stands.
  EXPECT_EQ(daemon_paths::log_dir(with({{"HOME", ""}}))->native(), "Library/Logs/Tessaline");
}

TEST(DaemonPaths, OverridesAreTrimmedAndBlankMeansDefault) {
  const struct {
    std::optional<std::string> label;
    std::string expected_label;
  } labels[] = {
      {std::nullopt, "com.tessaline.agentd"},
      {"  com.example.test  ", "com.example.test"},
      {"   ", "com.tessaline.agentd"},
      {"\xE3\x80\x80", "com.tessaline.agentd"},  // an ideographic space is white space too
      {"com.\xFF", "com.tessaline.agentd"},      // not UTF-8
  };
  // Each label case checks both the label and the plist name built from it.
  for (const auto& c : labels) {
    Environment env = with({{"HOME", "/Users/a"}});
    if (c.label) env.set("TESSALINE_LAUNCHD_LABEL", *c.label);
    EXPECT_EQ(daemon_paths::launchd_label(env), c.expected_label) << shown(c.label.value_or("(unset)"));
    EXPECT_EQ(daemon_paths::plist_path(env)->native(), "/Users/a/Library/LaunchAgents/" + c.expected_label + ".plist");
  }

  // Unset and blank overrides both mean no token file; surrounding spaces are trimmed from a set
  // one.
  EXPECT_EQ(daemon_manager::token_file_path(with({})), std::nullopt);
  EXPECT_EQ(daemon_manager::token_file_path(with({{"TESSALINE_AGENTD_TOKEN_FILE", "  "}})), std::nullopt);
  EXPECT_EQ(daemon_manager::token_file_path(with({{"TESSALINE_AGENTD_TOKEN_FILE", " /tmp/t "}})), "/tmp/t");
}

TEST(DaemonPaths, WithoutHomeEveryFolderFailsButLabelAndTokenFileWork) {
  // A HOME that is not UTF-8 is reported exactly like a missing one.
  for (const Environment& env : {with({}), with({{"HOME", "/Users/\xFF"}})}) {
    for (const auto& path : {daemon_paths::plist_path(env), daemon_paths::bin_dir(env), daemon_paths::binary_path(env),
                             daemon_paths::agentd_config_path(env), daemon_paths::log_dir(env),
                             daemon_paths::launch_agents_dir(env), daemon_paths::home_dir(env)}) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), "HOME is not set");
    }
  }
  // No HOME here, yet the label falls back to its default and the token-file path still resolves.
  const Environment env = with({{"TESSALINE_AGENTD_TOKEN_FILE", "/tmp/t"}});
  EXPECT_EQ(daemon_paths::launchd_label(env), "com.tessaline.agentd");
  EXPECT_EQ(daemon_manager::token_file_path(env), "/tmp/t");
}

}  // namespace
}  // namespace tessaline
