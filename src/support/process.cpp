/*
 * Holds the process interface's plain-value parts: describing an exit status, copying and editing
 * the variable set a child receives, naming the run modes, and checking a call before any runner
 * starts a child. Nothing here forks or waits.
 */
#include "support/process.h"

// The process's environment block, read by Environment::current().
extern "C" char** environ;

namespace tessaline {

std::string ExitStatus::describe() const {
  // A signal ending reads "killed by signal 9"; an exit reads "exit code 3".
  return (signaled_ ? "killed by signal " : "exit code ") + std::to_string(value_);
}

Environment Environment::current() {
  Environment environment;
  // A null environ is treated as an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Entries without '=' or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries with one name wins, as it does for getenv().
    environment.entries_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return environment;
}

Environment& Environment::set(std::string name, std::string value) {
  // Unlike current(), a later set() for the same name replaces the value.
  entries_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  // Unsetting an absent name leaves the map unchanged.
  if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return *this;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string_view process_way_name(ProcessWay way) {
  switch (way) {
    case ProcessWay::captured: return "captured";
    case ProcessWay::inherited: return "inherited";
    case ProcessWay::detached: return "detached";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Checks run in order and the first failure is returned; argument indexes count from 0, so argv[0]
// is "argument 0".
Result<void> check_process_call(const ProcessCall& call, ProcessWay way) {
  constexpr char nul = '\0';
  if (call.argv.empty()) return Err("no program to run: the argument list is empty");
  for (std::size_t i = 0; i < call.argv.size(); ++i) {
    if (call.argv[i].find(nul) != std::string::npos) {
      return Err("argument " + std::to_string(i) + " contains a NUL byte");
    }
  }
  for (const auto& [name, value] : call.environment.entries()) {
    if (name.empty() || name.find('=') != std::string::npos || name.find(nul) != std::string::npos) {
      return Err("invalid environment variable name \"" + name + "\"");
    }
    if (value.find(nul) != std::string::npos) {
      return Err("environment variable " + name + " contains a NUL byte");
    }
  }
  if (call.working_directory.native().find(nul) != std::string::npos) {
    return Err("working directory contains a NUL byte");
  }
  // A zero limit passes; a detached run is refused for any limit before its sign is looked at.
  if (call.timeout) {
    if (way == ProcessWay::detached) return Err("a detached program takes no time limit");
    if (call.timeout->count() < 0) return Err("negative time limit");
  }
  return {};
}

}  // namespace tessaline
