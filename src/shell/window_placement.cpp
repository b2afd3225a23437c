/*
 * Picks the monitor the dashboard window belongs on and fits a remembered geometry into that
 * monitor's work area. choose_dashboard_monitor tries, in order, the monitor containing the
 * remembered window's centre, the one matching the current monitor's work area, and the first
 * monitor. fit_dashboard_geometry then clamps size and position one axis at a time through
 * fit_axis. The arithmetic is 64-bit, narrowed to the 32-bit geometry fields only at the end.
 */
#include "shell/window_placement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessaline {
namespace {

bool same_work_area(const platform::Monitor& a, const platform::Monitor& b) {
  return a.work_area_position == b.work_area_position && a.work_area_size == b.work_area_size;
}

// A half-open test: the right and bottom edges are excluded. With a work area at x 0 and width
// 1920, x 1920 falls on the next monitor to the right, not this one.
bool contains(const platform::Monitor& monitor, std::int64_t x, std::int64_t y) {
  const std::int64_t left = monitor.work_area_position.x;
  const std::int64_t top = monitor.work_area_position.y;
  return left <= x && x < left + monitor.work_area_size.width && top <= y && y < top + monitor.work_area_size.height;
}

struct Axis {
  std::int64_t size;
  std::int64_t position;
};

// One axis of the fit: `origin` and `extent` of the work area (extent at least 1).
Axis fit_axis(std::int64_t origin, std::int64_t extent, std::optional<std::int64_t> remembered_size,
              std::optional<std::int64_t> remembered_position, std::int64_t minimum, std::int64_t fallback) {
  // The remembered size is raised to the minimum and then capped at the extent. For example,
  // extent 1920, remembered 800 and minimum 960 give 960. Slack is then 960, and with no
  // remembered position the window is centred at origin + 480. A remembered x of 3000 with origin
  // 0 clamps to 960.
  const std::int64_t size =
      remembered_size ? std::min(std::max(*remembered_size, minimum), extent) : std::min(fallback, extent);
  const std::int64_t slack = std::max<std::int64_t>(extent - size, 0);
  const std::int64_t candidate = remembered_position ? *remembered_position : origin + slack / 2;
  std::int64_t position = std::clamp(candidate, origin, origin + slack);
  // The result is narrowed to int32 by the caller, so a position beyond that range falls back to
  // the work area's origin.
  if (position > std::numeric_limits<std::int32_t>::max()) position = origin;
  return {size, position};
}

}  // namespace

std::optional<platform::Monitor> choose_dashboard_monitor(const std::vector<platform::Monitor>& monitors,
                                                          const std::optional<config::WindowGeometry>& remembered,
                                                          const std::optional<platform::Monitor>& current) {
  // An empty list yields no monitor, and fit_dashboard_geometry then uses the remembered geometry
  // unchanged.
  if (monitors.empty()) return std::nullopt;
  const platform::Monitor* chosen = nullptr;
  if (remembered) {
    // 64-bit, so that a far-off remembered position cannot overflow the centre.
    const std::int64_t cx = std::int64_t{remembered->x} + remembered->width / 2;
    const std::int64_t cy = std::int64_t{remembered->y} + remembered->height / 2;
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const platform::Monitor& m) { return contains(m, cx, cy); });
    if (it != monitors.end()) chosen = &*it;
  }
  if (chosen == nullptr && current) {
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const platform::Monitor& m) { return same_work_area(m, *current); });
    if (it != monitors.end()) chosen = &*it;
  }
  if (chosen == nullptr) chosen = &monitors.front();
  // Monitors that share a work area are one place for the window; the first of them stands
  // for all.
  return *std::find_if(monitors.begin(), monitors.end(),
                       [&](const platform::Monitor& m) { return same_work_area(m, *chosen); });
}

config::WindowGeometry fit_dashboard_geometry(const std::optional<platform::Monitor>& monitor,
                                              const std::optional<config::WindowGeometry>& remembered) {
  // With no monitor, nothing is clamped: the remembered geometry passes through as it is, or the
  // default size is placed at 0,0.
  if (!monitor) {
    if (remembered) return *remembered;
    return {0, 0, kDefaultDashboardSize.width, kDefaultDashboardSize.height};
  }
  const auto& origin = monitor->work_area_position;
  // A zero-sized work area counts as 1 pixel, keeping fit_axis's rule that the extent is at least
  // 1.
  const std::int64_t width = std::max<std::uint32_t>(monitor->work_area_size.width, 1);
  const std::int64_t height = std::max<std::uint32_t>(monitor->work_area_size.height, 1);
  // Reads one field through a member pointer, widened to 64-bit, or gives nullopt when nothing is
  // remembered.
  const auto opt = [&](auto member) -> std::optional<std::int64_t> {
    if (!remembered) return std::nullopt;
    return static_cast<std::int64_t>((*remembered).*member);
  };
  const Axis x = fit_axis(origin.x, width, opt(&config::WindowGeometry::width), opt(&config::WindowGeometry::x),
                          kMinimumDashboardSize.width, kDefaultDashboardSize.width);
  const Axis y = fit_axis(origin.y, height, opt(&config::WindowGeometry::height), opt(&config::WindowGeometry::y),
                          kMinimumDashboardSize.height, kDefaultDashboardSize.height);
  return {static_cast<std::int32_t>(x.position), static_cast<std::int32_t>(y.position),
          static_cast<std::uint32_t>(x.size), static_cast<std::uint32_t>(y.size)};
}

}  // namespace tessaline
