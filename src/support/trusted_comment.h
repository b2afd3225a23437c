// The trusted comment of every package signature: the one part of a minisign signature file
// besides the signed bytes that the key vouches for, so the one place where the package's
// version and name can be bound to it. The release tooling writes, tab-separated:
//
//   timestamp:<seconds since 1970>\tfile:<package file name>\tversion:<semantic version>
//
// The unsigned release document only proposes a version; what is installed is what this says.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace tessaline {

struct TrustedComment {
  std::uint64_t timestamp = 0;
  // A file name, never a path: not empty, no '/'.
  std::string file;
  SemVer version;

  bool operator==(const TrustedComment&) const = default;
};

// The comment from its text (the line after "trusted comment: "): exactly the three fields in
// that order, each once, nothing before, between or after them. The timestamp is decimal digits
// within 64 bits; the version is one SemVer::parse accepts. The error says what is wrong, as in
// "the trusted comment names no version".
Result<TrustedComment> parse_trusted_comment(std::string_view text);

// The text of `comment` in the form above; parse_trusted_comment() reads it back.
std::string trusted_comment_text(const TrustedComment& comment);

}  // namespace tessaline
