// A job as a LaunchAgent property list defines it: what to run, with which variables, when to
// start it and whether to start it again. Only the keys this stand-in acts on are read; any
// other key (ProcessType, for instance) is accepted and ignored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tessaline::launchctl {

// When a job that ended on its own is started again. A stop that was asked for (bootout,
// kickstart -k) never leads to a restart, whatever the policy.
enum class KeepAlive {
  never,         // KeepAlive absent or false, or a dictionary without SuccessfulExit
  always,        // KeepAlive true
  after_failure, // KeepAlive { SuccessfulExit = false }: a non-zero exit or an unasked-for signal
  after_success, // KeepAlive { SuccessfulExit = true }: an exit with status 0
};

struct JobDefinition {
  std::string label;
  // argv of the job; the first is the program, looked up on the job's PATH when it has no slash.
  std::vector<std::string> program_arguments;
  // EnvironmentVariables in the order the file gives them.
  std::vector<std::pair<std::string, std::string>> environment;
  bool run_at_load = false;
  KeepAlive keep_alive = KeepAlive::never;
  // The least time between two starts of the job.
  std::chrono::seconds throttle_interval{10};
  std::optional<std::string> standard_out_path;
  std::optional<std::string> standard_error_path;
};

// The largest definition file read; LaunchAgent definitions are a few kilobytes.
inline constexpr std::size_t kMaxDefinitionBytes = 1024 * 1024;

// Reads a property list (XML, or the binary form) and checks the keys this stand-in uses.
// The error text says which key is wrong, as in "ProgramArguments must be an array of strings".
Result<JobDefinition> parse_job_definition(std::string_view bytes);

// Whether `label` can name the job's files in the state directory: non-empty, at most
// kMaxLabelLength bytes, no '/', no NUL, not starting with '.'. The error text says why not.
inline constexpr std::size_t kMaxLabelLength = 64;
Result<void> check_label(std::string_view label);

}  // namespace tessaline::launchctl
