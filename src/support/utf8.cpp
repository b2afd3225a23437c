#include "support/utf8.h"

namespace tessaline::utf8 {

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return std::nullopt;  // a continuation byte, C0/C1 (overlong by construction) or F5..FF
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    // The second byte's range is narrower after E0, ED, F0 and F4: that is what excludes
    // overlong forms, the surrogates and code points past U+10FFFF.
    unsigned low = 0x80, high = 0xBF;
    if (k == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (byte < low || byte > high) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return Decoded{code_point, length};
}

bool valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One pass forward: a malformed byte counts as one unit of content, so the end found here
  // never falls inside a sequence.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto decoded = decode(bytes, pos)) {
      out.append(bytes.substr(pos, decoded->length));
      pos += decoded->length;
      continue;
    }
    // The longest prefix that could still have become a well-formed sequence counts as one
    // error: decode() accepts prefixes only as whole sequences, so try the shorter ones.
    std::size_t bad = 1;
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0xC2 && lead <= 0xF4) {
      for (std::size_t k = 1; k < want && pos + k < bytes.size(); ++k) {
        std::string probe(bytes.substr(pos, k + 1));
        probe.append(want - k - 1, '\x80');  // complete it with the smallest continuation
        if (!decode(probe, 0)) break;
        bad = k + 1;
      }
    }
    out.append("\xEF\xBF\xBD");
    pos += bad;
  }
  return out;
}

}  // namespace tessaline::utf8
