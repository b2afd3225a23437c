#include "frontend_cache/version.h"

#include <array>
#include <charconv>

#include "support/utf8.h"

namespace tessaline::frontend_cache {

namespace {

// One run of ASCII digits that fits 32 bits. from_chars alone would take a leading sign or
// stop early at a non-digit, so the whole run is checked first.
std::optional<std::uint32_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WebVersion> WebVersion::parse(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first, so that a "-" inside it never counts as a pre-release.
  text = text.substr(0, text.find('+'));
  const std::string_view core = text.substr(0, text.find('-'));

  std::array<std::uint32_t, 3> numbers{};
  std::size_t start = 0;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    const std::size_t dot = core.find('.', start);
    const bool last = index + 1 == numbers.size();
    // The last part runs to the end; a further dot leaves it non-digit and refused.
    if (!last && dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(core.substr(start, last ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    numbers[index] = *number;
    start = dot + 1;
  }
  return WebVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace tessaline::frontend_cache
