// Helpers shared by the config tests.
#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "config/desktop_config.h"

namespace tessaline::config {

// `text` with everything but printable ASCII escaped, cut after `limit` bytes, so that a
// failure message names its input readably whatever bytes it holds.
inline std::string shown(std::string_view text, std::size_t limit = 160) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

inline void PrintTo(const WindowGeometry& w, std::ostream* os) {
  *os << "{x " << w.x << ", y " << w.y << ", width " << w.width << ", height " << w.height << "}";
}

inline void PrintTo(const DesktopConfig& c, std::ostream* os) {
  const auto optional_text = [](const std::optional<std::string>& t) { return t ? shown(*t) : std::string("absent"); };
  *os << "{dashboard_origin " << shown(c.dashboard_origin) << ", api_origin " << optional_text(c.api_origin)
      << ", agentd_ws " << optional_text(c.agentd_ws) << ", window ";
  if (c.window) {
    PrintTo(*c.window, os);
  } else {
    *os << "absent";
  }
  *os << "}";
}

}  // namespace tessaline::config
