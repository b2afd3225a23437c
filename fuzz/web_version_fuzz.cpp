// Fuzz target: WebVersion::parse against a second parser written from the rules in another
// way (white space as a list of encodings, digits summed by hand), and a parsed version must
// parse again to itself when written out, with a leading "v" and with suffixes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend_cache/version.h"
#include "fuzz_check.h"

namespace {

using tessaline::frontend_cache::WebVersion;

void violated(std::string_view what, std::string_view input) { fuzz_check::violated("web_version_fuzz", what, input); }

// The UTF-8 encodings of Unicode's 25 White_Space code points.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

std::string_view reference_trim(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        again = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        again = true;
      }
    }
  }
  return text;
}

// Accepts only ASCII digits, leading zeros included ("007" is 7), and refuses an empty part.
std::optional<std::uint32_t> reference_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 0xFFFFFFFF before the next multiply and
    // cannot wrap the 64-bit accumulator; "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<WebVersion> reference_parse(std::string_view text) {
  text = reference_trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Everything from the first '+' on, then from the first '-' on, is dropped, so
  // "1.2.3-rc.1+build" keeps "1.2.3".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  if (const auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
  std::uint32_t numbers[3];
  int count = 0;
  while (true) {
    const auto dot = text.find('.');
    if (count == 3) return std::nullopt;
    const auto number = reference_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return WebVersion{numbers[0], numbers[1], numbers[2]};
}

std::string written(const WebVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = WebVersion::parse(input);
  // Both empty, or both holding equal versions, counts as agreement.
  if (parsed != reference_parse(input)) violated("parse and the reference parser disagree", input);
  if (!parsed) return 0;
  const std::string text = written(*parsed);
  // Each form writes the same numbers with extra text around them: a leading v, a leading space
  // with a pre-release and a build part that carries the raw input, and an empty build part
  // followed by a dash.
  for (const std::string& form : {text, "v" + text, " " + text + "-web.1+" + std::string(input), text + "+-"}) {
    if (WebVersion::parse(form) != parsed) violated("the parsed version does not parse back as " + form, input);
  }
  return 0;
}
