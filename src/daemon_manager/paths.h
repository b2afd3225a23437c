// Where the agent daemon's files live and what its launchd job is called. Pure computations
// over an environment: nothing here touches the file system, and nothing is cached, so a
// changed environment counts from the next call.
//
// The environment is handed in (the application passes Environment::current() at each use)
// so that tests describe a user's session without changing the process's own variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/result.h"

namespace tessaline::daemon_paths {

inline constexpr std::string_view kDefaultLabel = "com.tessaline.agentd";
inline constexpr std::string_view kExecutableName = "tessaline-agentd";
inline constexpr std::string_view kHomeNotSet = "HOME is not set";

// The value of an override variable: unset, not UTF-8, or blank after trimming Unicode white
// space is no value; otherwise the trimmed text.
std::optional<std::string> override_value(const Environment& env, std::string_view name);

// HOME as it stands (an empty value included); "HOME is not set" when it is unset or not UTF-8.
Result<std::filesystem::path> home_dir(const Environment& env);
// TESSALINE_LAUNCHD_LABEL, else "com.tessaline.agentd". Not validated.
std::string launchd_label(const Environment& env);

Result<std::filesystem::path> launch_agents_dir(const Environment& env);  // ~/Library/LaunchAgents
Result<std::filesystem::path> plist_path(const Environment& env);         // .../<label>.plist
Result<std::filesystem::path> app_support_dir(const Environment& env);    // ~/Library/Application Support/Tessaline
Result<std::filesystem::path> bin_dir(const Environment& env);            // .../Tessaline/bin
Result<std::filesystem::path> binary_path(const Environment& env);        // .../bin/tessaline-agentd
Result<std::filesystem::path> agentd_config_path(const Environment& env); // .../Tessaline/agentd.json
Result<std::filesystem::path> log_dir(const Environment& env);            // ~/Library/Logs/Tessaline

}  // namespace tessaline::daemon_paths

namespace tessaline::daemon_manager {

// TESSALINE_AGENTD_TOKEN_FILE: when set, the pairing token lives in this file instead of the
// credential store.
std::optional<std::filesystem::path> token_file_path(const Environment& env);

}  // namespace tessaline::daemon_manager
