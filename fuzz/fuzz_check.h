// Shared by the frontend cache's fuzz targets: how a broken invariant is reported, and a UTF-8
// check written apart from the module's own decoder, so that the two can disagree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz_check {

// Prints what broke and the input (escaped), then aborts: libFuzzer keeps the input, and the
// corpus replay fails.
[[noreturn]] inline void violated(std::string_view target, std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s: %.*s\n  input (%zu bytes): ", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Well-formed UTF-8: every code point in its shortest form, no surrogates, nothing past
// U+10FFFF, no truncated sequence.
inline bool well_formed(std::string_view s) {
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

}  // namespace fuzz_check
