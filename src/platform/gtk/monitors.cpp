/*
 * Converts GDK monitors into device pixels by multiplying every rectangle by the monitor's scale
 * factor, which is clamped to at least 1. Both the full geometry and the work area are converted.
 * all_monitors walks the display's monitors by index and skips any index for which GDK returns
 * null.
 */
#include "platform/gtk/monitors.h"

#include <cmath>
#include <cstdint>

namespace tessaline::platform::gtk {
namespace {

PhysicalPosition scaled_position(const GdkRectangle& r, int scale) {
  // Positions stay signed, so a monitor left of the origin keeps its sign: x = -1920 at scale 1
  // stays -1920.
  return {static_cast<std::int32_t>(r.x) * scale, static_cast<std::int32_t>(r.y) * scale};
}
PhysicalSize scaled_size(const GdkRectangle& r, int scale) {
  // A negative width or height is clamped to 0 before the unsigned cast. A width of 1280 at scale
  // 2 gives 2560.
  return {static_cast<std::uint32_t>(std::max(r.width, 0) * scale),
          static_cast<std::uint32_t>(std::max(r.height, 0) * scale)};
}

}  // namespace

Monitor to_monitor(GdkMonitor* monitor) {
  Monitor out;
  const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  // A null or empty model leaves the name at its default.
  if (const char* model = gdk_monitor_get_model(monitor); model != nullptr && *model != '\0') {
    out.name = model;
  }
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work_area{};
  gdk_monitor_get_workarea(monitor, &work_area);
  out.position = scaled_position(geometry, scale);
  out.size = scaled_size(geometry, scale);
  out.work_area_position = scaled_position(work_area, scale);
  out.work_area_size = scaled_size(work_area, scale);
  out.scale_factor = scale;
  return out;
}

std::vector<Monitor> all_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(monitor));
  }
  return out;
}

}  // namespace tessaline::platform::gtk
