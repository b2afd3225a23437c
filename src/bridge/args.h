// Typed access to a command's arguments. Extra keys are ignored; a missing key or a value of
// the wrong JSON type is an error naming the command and the key, and the command must not
// run. For optional arguments, null counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace tessaline::bridge {

class Args {
 public:
  explicit Args(const Invocation& invocation) : invocation_(invocation) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // Any JSON value, null included, but the key must be present.
  Result<Json> value(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Any JSON value but null; nothing when the key is absent or null.
  Result<std::optional<Json>> optional_value(std::string_view key) const;

  // The argument error of `key`, for commands that check more of a value than its type:
  // "invalid args `<key>` for command `<command>`: <problem>".
  std::string error(std::string_view key, std::string_view problem) const;

 private:
  // The value under `key`; nullptr for an absent or null optional one.
  Result<const Json*> find(std::string_view key, bool optional) const;
  // The value under `key`, which must be present and pass `is`.
  Result<const Json*> typed(std::string_view key, bool (*is)(const Json&), const char* expected) const;

  const Invocation& invocation_;
};

}  // namespace tessaline::bridge
