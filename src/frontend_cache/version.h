// Dashboard bundle versions: parsing and their order (major, minor, patch only).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaline::frontend_cache {

struct WebVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Trims Unicode white space, drops every leading lower-case "v", cuts build metadata at the
  // first "+" and a pre-release at the first "-", then needs exactly three dot-separated runs
  // of ASCII digits that fit 32 bits (leading zeros allowed). Nothing for anything else.
  static std::optional<WebVersion> parse(std::string_view text);

  // Suffixes never take part: 1.2.3-web.1 == 1.2.3-web.9 == 1.2.3.
  auto operator<=>(const WebVersion&) const = default;
};

}  // namespace tessaline::frontend_cache
