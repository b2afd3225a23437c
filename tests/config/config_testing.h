// Helpers shared by the config tests.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "config/desktop_config.h"
#include "test_support.h"

namespace tessaline::config {

using testing::shown;

// Lets GoogleTest failure messages show each geometry field by name instead of raw object bytes;
// GoogleTest finds it through argument-dependent lookup because it sits in the type's namespace.
inline void PrintTo(const WindowGeometry& w, std::ostream* os) {
  *os << "{x " << w.x << ", y " << w.y << ", width " << w.width << ", height " << w.height << "}";
}

inline void PrintTo(const DesktopConfig& c, std::ostream* os) {
  // An absent optional prints as the bare word absent rather than going through shown.
  const auto optional_text = [](const std::optional<std::string>& t) { return t ? shown(*t) : std::string("absent"); };
  *os << "{dashboard_origin " << shown(c.dashboard_origin) << ", api_origin " << optional_text(c.api_origin)
      << ", agentd_ws " << optional_text(c.agentd_ws) << ", window ";
  if (c.window) {
    // Reuses the geometry printer so a nested window prints in the same form as a lone one.
    PrintTo(*c.window, os);
  } else {
    *os << "absent";
  }
  *os << "}";
}

}  // namespace tessaline::config
