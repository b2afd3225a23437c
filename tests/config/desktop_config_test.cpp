// Where desktop.yaml lives and how a file becomes a configuration or nothing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/desktop_config.h"
#include "config_testing.h"
#include "test_support.h"

namespace tessaline::config {
namespace {

using testing::TempDir;

// Builds an environment lookup from a fixed map, so these tests read only the map and not the
// process environment; any name not in the map comes back as nullopt.
platform::EnvLookup env_with(std::map<std::string, std::string> variables) {
  // The map is moved into the capture, so the returned lookup owns its data and stays usable after
  // the caller's map is gone.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// The home folder is joined with .tessaline/desktop.yaml whether or not it ends in a slash; the
// root, a name with a space and non-ASCII bytes, and a relative path, which stays relative, are
// all covered.
TEST(YamlConfigPath, UnderTheHomeFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ada", "/home/ada/.tessaline/desktop.yaml"},
      {"/home/ada/", "/home/ada/.tessaline/desktop.yaml"},
      {"/", "/.tessaline/desktop.yaml"},
      {"/home/caf\xC3\xA9 x", "/home/caf\xC3\xA9 x/.tessaline/desktop.yaml"},
      {"relative", "relative/.tessaline/desktop.yaml"},
  };
  for (const auto& [home, expected] : cases) {
    SCOPED_TRACE("HOME=" + shown(home));
    const auto path = yaml_config_path(env_with({{"HOME", home}}));
    // ASSERT returns from the whole test on failure after printing the error, so path is never
    // dereferenced when empty.
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->string(), expected);
  }
}

// Missing, empty and non-text HOME values all give the same error, and USERPROFILE is not used as
// a fallback.
TEST(YamlConfigPath, HomeMissingEmptyOrNotTextIsNotSet) {
  EXPECT_EQ(yaml_config_path(env_with({})).error(), "HOME is not set");
  EXPECT_EQ(yaml_config_path(env_with({{"HOME", ""}})).error(), "HOME is not set");
  EXPECT_EQ(yaml_config_path(env_with({{"HOME", "/home/\xFF"}})).error(), "HOME is not set");
  EXPECT_EQ(yaml_config_path(env_with({{"USERPROFILE", "/home/ada"}})).error(), "HOME is not set");
}

// Fields the file leaves out take the given default origin, api_origin comes from the file, and
// the other optionals stay absent.
TEST(LoadYaml, AFileReadsByTheReadingRules) {
  TempDir dir;
  const auto path = dir.write("desktop.yaml", "api_origin: https://api.test\n");
  EXPECT_EQ(load_yaml(path, "https://default.test"),
            (DesktopConfig{"https://default.test", "https://api.test", std::nullopt, std::nullopt}));
}

// Every failure, from a folder or a dangling link to an invalid, empty or endless file, gives
// nullopt rather than an error.
TEST(LoadYaml, MissingUnreadableOrInvalidGivesNothing) {
  TempDir dir;
  // The .keep file is written only so that folder exists as a directory to be opened as if it were
  // a file.
  dir.write("folder/.keep", "");
  dir.write("invalid.yaml", "window: {width: -1}\n");
  dir.write("empty.yaml", "");
  // The link target is relative and never created, so opening the link fails the way a missing
  // file does.
  std::filesystem::create_symlink("nowhere.yaml", dir.path() / "dangling.yaml");
  // Endless content: the read stops at the size bound instead of filling memory.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "endless.yaml");
  for (const char* name : {"missing.yaml", "folder", "invalid.yaml", "empty.yaml", "dangling.yaml",
                           "missing-folder/desktop.yaml", "endless.yaml"}) {
    SCOPED_TRACE(name);
    // Every name is tried in the same directory; the default origin is passed but no configuration
    // may come back.
    EXPECT_EQ(load_yaml(dir.path() / name, "https://default.test"), std::nullopt);
  }
}

}  // namespace
}  // namespace tessaline::config
