/*
 * Builds the case-insensitive glob of one filter extension: each ASCII letter becomes a bracket of
 * both cases, and other characters pass through.
 */
#include "platform/dialogs.h"

namespace tessaline::platform {

std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (const char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      pattern += c;
      continue;
    }
    pattern += '[';
    // Lower case comes first either way: 'G' and 'g' both give "[gG]".
    pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
    pattern += upper ? c : static_cast<char>(c - 'a' + 'A');
    pattern += ']';
  }
  return pattern;
}

}  // namespace tessaline::platform
