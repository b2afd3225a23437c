// Where the dashboard window goes: the monitor it belongs on and its remembered geometry fitted
// into that monitor's work area. Pure arithmetic in device pixels, without a window.
#pragma once

#include <optional>
#include <vector>

#include "config/desktop_config.h"
#include "platform/types.h"

namespace tessaline {

// The size used when nothing is remembered, and the smallest size a remembered one is raised to.
inline constexpr platform::PhysicalSize kDefaultDashboardSize{1280, 860};
inline constexpr platform::PhysicalSize kMinimumDashboardSize{960, 600};

// The monitor whose work area holds the centre of `remembered`; else the first with the same
// work area as `current`; else the first. Nothing only when `monitors` is empty. The left and
// top edges of a work area belong to it, the right and bottom edges do not.
std::optional<platform::Monitor> choose_dashboard_monitor(const std::vector<platform::Monitor>& monitors,
                                                          const std::optional<config::WindowGeometry>& remembered,
                                                          const std::optional<platform::Monitor>& current);

// The geometry to apply on `monitor` (nothing: no monitor known). With a monitor, a remembered
// size is raised to the minimum and lowered to the work area, the default size only lowered,
// and the window is kept whole inside the work area (centred when nothing is remembered).
// Without one, the remembered geometry is applied as it is, or the default size at (0, 0).
config::WindowGeometry fit_dashboard_geometry(const std::optional<platform::Monitor>& monitor,
                                              const std::optional<config::WindowGeometry>& remembered);

}  // namespace tessaline
