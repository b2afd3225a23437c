// Levelled logging with one target per module ("app_lib", "app_lib::config",
// "app_lib::frontend_cache"). Every target starts at "off": a normal run writes nothing.
//
// TESSALINE_LOG, read once by configure_from_env(), sends records to standard error:
//   TESSALINE_LOG=warn                                  every target at warn and above
//   TESSALINE_LOG=error,app_lib::frontend_cache=trace   a default plus per-target levels
// A directive for target T also covers T::anything; the longest matching one wins.
//
// Thread-safe: any thread may log at any time. When everything is off, a record costs one
// relaxed atomic load and is never formatted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/result.h"

namespace tessaline::log {

enum class Level : int { trace = 0, debug, info, warn, error, off };

namespace target {
inline constexpr std::string_view shell = "app_lib";
inline constexpr std::string_view config = "app_lib::config";
inline constexpr std::string_view frontend_cache = "app_lib::frontend_cache";
inline constexpr std::string_view daemon_manager = "app_lib::daemon_manager";
}  // namespace target

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Where enabled records go. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Applies a directive list such as "warn,app_lib::config=debug" with the given sink.
// An invalid list changes nothing and returns why.
Result<void> configure(std::string_view directives, std::shared_ptr<Sink> sink);
// Everything back to off, no sink.
void reset();
// Reads TESSALINE_LOG; unset or empty leaves logging off. A malformed value is reported
// once on standard error and otherwise ignored.
void configure_from_env();

std::string_view level_name(Level level);

// The warnings and errors of this run are kept in memory, whether or not logging is on, for a
// support report: the last kRecentProblemLimit of them, oldest first, each as
// "<UTC time> LEVEL target: message" with secret-looking values already redacted
// (support/redact.h), so the record never holds one. Any thread.
inline constexpr std::size_t kRecentProblemLimit = 20;
std::vector<std::string> recent_problems();
// Tests only: forgets them.
void clear_recent_problems();

// Collects records in memory for a test, at the given directives (default: all of them),
// and turns logging off again when it goes out of scope.
class Capture {
 public:
  explicit Capture(std::string_view directives = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // "LEVEL target: message" lines, one per record, for readable assertions.
  std::vector<std::string> lines() const;

 private:
  class Store;
  std::shared_ptr<Store> store_;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  // Warnings and errors are always formatted: the recent problems keep them.
  if ((level >= Level::warn && level != Level::off) || enabled(level, target)) {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tessaline::log
