/*
 * Copies each well-formed, non-NUL UTF-8 sequence through unchanged and replaces every other byte,
 * one byte at a time, with the three-byte U+FFFD encoding.
 */
#include "frontend_cache/display.h"

#include "support/utf8.h"

namespace tessaline::frontend_cache {

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8::decode(text, i);
    if (decoded && decoded->code_point != 0) {
      out.append(text.substr(i, decoded->length));
      i += decoded->length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace tessaline::frontend_cache
