// Plain values the framework layer hands across its seam.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaline::platform {

// Device pixels, not scaled by the display's scale factor.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
// Points, scaled by the display's scale factor to give device pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;  // the whole screen
  PhysicalSize size;
  PhysicalPosition work_area_position;  // what panels and docks leave free
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { light, dark };

// visibility_changed: the window was shown (mapped) or hidden (unmapped), by anyone.
enum class WindowEventKind {
  moved,
  resized,
  close_requested,
  focus_changed,
  scale_factor_changed,
  theme_changed,
  destroyed,
  visibility_changed,
  load_started,   // the main frame began a load (`load`)
  load_finished,  // that load finished, or failed (`load`)
};

struct WindowEvent {
  WindowEventKind kind;
  PhysicalPosition position;  // moved
  PhysicalSize size;          // resized
  bool focused = false;       // focus_changed
  bool visible = false;       // visibility_changed
  std::uint64_t load = 0;     // load_started, load_finished: the main frame's load, counted from 1
};

}  // namespace tessaline::platform
