/*
 * Derives the daemon's paths from an Environment. home_dir reads HOME, and every folder and file
 * builds on it through Result::map, so an unset or non-UTF-8 HOME gives the same "HOME is not set"
 * error from each of them. join adds exactly one separator between parts. Override variables go
 * through override_value, which treats unset, invalid or blank values as absent. launchd_label and
 * token_file_path use it to choose between the override and the default.
 */
#include "daemon_manager/paths.h"

#include "support/utf8.h"

namespace tessaline::daemon_paths {
namespace fs = std::filesystem;

namespace {

// Appends after exactly one separator, so that a HOME ending in "/" gives no "//". An empty
// base (HOME set to nothing) gives the relative path, as the value is used unchanged.
fs::path join(const fs::path& base, std::string_view relative) {
  // With HOME "/Users/a/" nothing is added, giving "/Users/a/Library/LaunchAgents"; with
  // "/Users/a" one slash is inserted and the result is the same.
  std::string text = base.native();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(relative);
  return fs::path(std::move(text));
}

}  // namespace

std::optional<std::string> override_value(const Environment& env, std::string_view name) {
  const auto value = env.get(name);
  if (!value || !utf8::valid(*value)) return std::nullopt;
  // A value of "  /tmp/t  " gives "/tmp/t"; one of only white space gives no value, so the default
  // applies.
  const auto trimmed = utf8::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<fs::path> home_dir(const Environment& env) {
  const auto home = env.get("HOME");
  // Unlike override values, HOME is neither trimmed nor refused when empty.
  if (!home || !utf8::valid(*home)) return Err(std::string(kHomeNotSet));
  return fs::path(*home);
}

std::string launchd_label(const Environment& env) {
  return override_value(env, "TESSALINE_LAUNCHD_LABEL").value_or(std::string(kDefaultLabel));
}

Result<fs::path> launch_agents_dir(const Environment& env) {
  return home_dir(env).map([](const fs::path& home) { return join(home, "Library/LaunchAgents"); });
}

Result<fs::path> plist_path(const Environment& env) {
  // The label is read again on each call, so a changed TESSALINE_LAUNCHD_LABEL moves the plist
  // path at once.
  return launch_agents_dir(env).map(
      [&](const fs::path& dir) { return join(dir, launchd_label(env) + ".plist"); });
}

Result<fs::path> app_support_dir(const Environment& env) {
  return home_dir(env).map(
      [](const fs::path& home) { return join(home, "Library/Application Support/Tessaline"); });
}

Result<fs::path> bin_dir(const Environment& env) {
  return app_support_dir(env).map([](const fs::path& dir) { return join(dir, "bin"); });
}

Result<fs::path> binary_path(const Environment& env) {
  return bin_dir(env).map([](const fs::path& dir) { return join(dir, kExecutableName); });
}

Result<fs::path> agentd_config_path(const Environment& env) {
  return app_support_dir(env).map([](const fs::path& dir) { return join(dir, "agentd.json"); });
}

Result<fs::path> log_dir(const Environment& env) {
  return home_dir(env).map([](const fs::path& home) { return join(home, "Library/Logs/Tessaline"); });
}

}  // namespace tessaline::daemon_paths

namespace tessaline::daemon_manager {

std::optional<std::filesystem::path> token_file_path(const Environment& env) {
  auto value = daemon_paths::override_value(env, "TESSALINE_AGENTD_TOKEN_FILE");
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace tessaline::daemon_manager
