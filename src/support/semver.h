// Application versions as semantic versions (semver.org 2.0.0): the release document's version
// is compared with the running application's by precedence, and only a higher one is an update.
// Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after '-'; empty for a release.
  std::vector<std::string> prerelease;
  // The text after '+'; precedence ignores it.
  std::string build;

  // The whole text must be one version: MAJOR.MINOR.PATCH with optional "-PRERELEASE" and
  // "+BUILD", numbers without leading zeros and within 64 bits, identifiers of ASCII letters,
  // digits and '-' only, none empty. No "v" prefix and no white space. Nothing otherwise.
  static std::optional<SemVer> parse(std::string_view text);

  // Equal to the text it was parsed from.
  std::string text() const;

  bool operator==(const SemVer&) const = default;
};

// Precedence: the numbers in order; then a pre-release ranks below its release; then the
// pre-release identifiers one by one (numeric ones by value and below alphanumeric ones,
// alphanumeric ones in ASCII order; a shorter list below a longer one that starts with it).
// Build metadata does not count: 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tessaline
