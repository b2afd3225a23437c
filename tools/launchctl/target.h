// The domain and service targets of the command line: "gui/<uid>" and "gui/<uid>/<label>".
// This stand-in serves one user: a target naming any uid but the caller's own is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline::launchctl {

struct Target {
  std::string uid;                   // as written, all digits
  std::optional<std::string> label;  // present in a service target
};

// Why a target was refused; the two kinds end the program with different statuses.
struct TargetError {
  enum class Kind { malformed, other_user };
  Kind kind;
  std::string text;
};

// Parses `text` as "gui/<uid>" (domain) or "gui/<uid>/<label>" (service) and checks that the
// uid is `caller_uid` written in decimal. Labels are checked with check_label.
tl::expected<Target, TargetError> parse_target(std::string_view text, uid_t caller_uid);

}  // namespace tessaline::launchctl
