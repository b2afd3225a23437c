// Fuzz target: the input is a desktop.yaml file, and also the text of the settings' fields.
//
// As a file: whatever parse_desktop_yaml reads must be written back and read again unchanged,
// and the default origin may change only the dashboard origin of a file that names none.
// As text: every well-formed UTF-8 text in any field must survive write_desktop_yaml and be
// read back as itself; malformed text must be refused. Any broken invariant aborts, so
// libFuzzer and the corpus replay both report it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/desktop_config.h"

namespace {

using tessaline::config::DesktopConfig;
using tessaline::config::kMaxFileBytes;
using tessaline::config::parse_desktop_yaml;
using tessaline::config::write_desktop_yaml;

[[noreturn]] void violated(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "desktop_yaml_fuzz: %.*s\n  input (%zu bytes): ", static_cast<int>(what.size()), what.data(),
               input.size());
  for (unsigned char c : input) std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Well-formed UTF-8, decided apart from the module's own decoder: every code point decoded
// with its shortest form, no surrogates, nothing past U+10FFFF.
bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::size_t text_bytes(const DesktopConfig& config) {
  return config.dashboard_origin.size() + (config.api_origin ? config.api_origin->size() : 0) +
         (config.agentd_ws ? config.agentd_ws->size() : 0);
}

void check_round_trip(const DesktopConfig& config, std::string_view input) {
  const auto written = write_desktop_yaml(config);
  if (!written) {
    // The one refusal a file's config may meet: texts that grow past the limit when written
    // (an escape takes up to 4 bytes per byte, and an alias may fill three fields).
    const bool may_exceed = 4 * text_bytes(config) + 200 > kMaxFileBytes;
    if (may_exceed && written.error().starts_with("the settings exceed ")) return;
    violated("a config read from a file cannot be written: " + written.error(), input);
  }
  if (written->empty() || written->back() != '\n') violated("the written file does not end with a line end", input);
  if (parse_desktop_yaml(*written, "https://other-default.test") != config) {
    violated("the written file reads back differently", input);
  }
}

void check_as_file(std::string_view input) {
  const auto a = parse_desktop_yaml(input, "https://default-a.test");
  const auto b = parse_desktop_yaml(input, "https://default-b.test");
  if (a.has_value() != b.has_value()) violated("validity depends on the default origin", input);
  if (!a) return;
  if (input.size() > kMaxFileBytes) violated("a file beyond the byte limit was read", input);
  if (!well_formed(input)) violated("a file of malformed UTF-8 was read", input);
  DesktopConfig b_with_a_origin = *b;
  if (b->dashboard_origin == "https://default-b.test") b_with_a_origin.dashboard_origin = "https://default-a.test";
  if (b_with_a_origin != *a) violated("the default origin changed more than the missing origin", input);
  check_round_trip(*a, input);
}

void check_as_text(std::string_view input) {
  // Three fields from one input: the whole text and its two halves (which may split a
  // character, making malformed text out of well-formed).
  const std::string whole(input);
  const std::string first(input.substr(0, input.size() / 2));
  const std::string second(input.substr(input.size() / 2));
  const DesktopConfig config{whole, first, second, std::nullopt};
  const auto written = write_desktop_yaml(config);
  const bool writable = well_formed(whole) && well_formed(first) && well_formed(second);
  if (!writable) {
    if (written) violated("malformed UTF-8 was written", input);
    return;
  }
  if (!written) {
    // Only the size limit may refuse well-formed text.
    if (input.size() * 2 < kMaxFileBytes / 8) violated("well-formed text was refused: " + written.error(), input);
    return;
  }
  if (parse_desktop_yaml(*written, "https://default.test") != config) violated("a text did not read back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_as_file(input);
  check_as_text(input);
  return 0;
}
