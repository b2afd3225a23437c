/*
 * Checks the two placement functions on hand-built monitors, with no window or backend involved.
 * fit_dashboard_geometry fits a remembered geometry, or the 1280x860 default, into a monitor's
 * work area. choose_dashboard_monitor picks the monitor for the dashboard: first by the remembered
 * window's centre, then the current monitor, then the first in the list. Each case's name states
 * the rule it pins down, so a failing row says which rule broke.
 */
#include "shell/window_placement.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

using config::WindowGeometry;
using platform::Monitor;

// The work area equals the full bounds. The name is set only when one is given, otherwise
// Monitor's own default stays.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::string name = "") {
  Monitor m;
  if (!name.empty()) m.name = name;
  m.position = {x, y};
  m.size = {width, height};
  m.work_area_position = {x, y};
  m.work_area_size = {width, height};
  return m;
}

// Formats a geometry as "x,y WxH", or "none", for failure messages.
std::string show(const std::optional<WindowGeometry>& g) {
  if (!g) return "none";
  return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
         std::to_string(g->height);
}

struct FitCase {
  const char* name;
  std::optional<Monitor> monitor;
  std::optional<WindowGeometry> remembered;
  WindowGeometry expected;
};

// Default centred on wide: x = (2560-1280)/2 = 640 and y = 25 + (1415-860)/2 = 302. An off-area
// position is pulled in so that 1920-1200 = 720 puts the right edge on the area's edge. A minimum
// larger than the area gives way to the area, and a 0x0 area is treated as 1x1.
TEST(FitDashboardGeometry, FitsTheRememberedOrDefaultGeometryIntoTheWorkArea) {
  const Monitor wide = monitor(0, 25, 2560, 1415);
  const Monitor laptop = monitor(0, 25, 1920, 1055);
  const FitCase cases[] = {
      {"nothing remembered: default size, centred", wide, std::nullopt, {640, 302, 1280, 860}},
      {"nothing remembered on a small area: the whole area", monitor(0, 0, 1024, 700), std::nullopt,
       {0, 0, 1024, 700}},
      {"a small remembered size is raised to the minimum", laptop, WindowGeometry{100, 100, 800, 500},
       {100, 100, 960, 600}},
      {"a large one is lowered to the area and pulled inside", laptop, WindowGeometry{50, 50, 3000, 2000},
       {0, 25, 1920, 1055}},
      {"a position off the area is pulled inside it", laptop, WindowGeometry{5000, -900, 1200, 800},
       {720, 25, 1200, 800}},
      {"the minimum never exceeds a tiny area", monitor(10, 10, 800, 500), WindowGeometry{0, 0, 100, 100},
       {10, 10, 800, 500}},
      {"an empty work area counts as one pixel", monitor(0, 0, 0, 0), WindowGeometry{7, 7, 1280, 860},
       {0, 0, 1, 1}},
      {"no monitor: the remembered geometry as it is, no minimum", std::nullopt, WindowGeometry{-40, 3, 300, 200},
       {-40, 3, 300, 200}},
      {"no monitor, nothing remembered: default at the origin", std::nullopt, std::nullopt, {0, 0, 1280, 860}},
      {"a negative work area origin", monitor(-1920, 0, 1920, 1080), WindowGeometry{-1800, 40, 1000, 700},
       {-1800, 40, 1000, 700}},
      {"a far-off area near the end of the 32-bit range", monitor(2'147'483'000, 0, 4'000'000'000u, 1000),
       WindowGeometry{2'147'483'000, 0, 960, 600}, {2'147'483'000, 0, 960, 600}},
  };
  for (const auto& c : cases) {
    // The actual result is printed in the same form as the case name's expectation.
    EXPECT_EQ(fit_dashboard_geometry(c.monitor, c.remembered), c.expected)
        << c.name << ": got " << show(fit_dashboard_geometry(c.monitor, c.remembered));
  }
}

TEST(FitDashboardGeometry, APositionThatWouldLeaveTheSignedRangeTakesTheOrigin) {
  // The slack of a huge work area puts the clamped position past INT32_MAX.
  const Monitor huge = monitor(2'000'000'000, 0, 4'000'000'000u, 1000);
  // The remembered x is INT32_MAX and lies inside the signed range, so it is kept as given.
  const auto placed = fit_dashboard_geometry(huge, WindowGeometry{2'147'483'647, 0, 960, 600});
  EXPECT_EQ(placed.x, 2'147'483'647);  // inside the range: kept
  // Centring gives 2,000,000,000 + (4,000,000,000 - 1280)/2, which is past INT32_MAX, so x falls
  // back to the work area's origin.
  const auto centred = fit_dashboard_geometry(huge, std::nullopt);
  EXPECT_EQ(centred.x, 2'000'000'000) << "centre of the area lies past INT32_MAX";
}

struct ChooseCase {
  const char* name;
  std::optional<WindowGeometry> remembered;
  std::optional<Monitor> current;
  std::optional<std::string> expected;  // the chosen monitor's name
};

// The remembered centre is x + width/2 and y + height/2. A monitor includes its left and top edges
// but not its right and bottom ones. The bottom-edge row's centre is 50,1080, which is on neither
// monitor, so the current one wins. The extreme row's centre lies on no monitor and there is no
// current one, so the first is chosen.
TEST(ChooseDashboardMonitor, PrefersTheRememberedCentreThenTheCurrentMonitorThenTheFirst) {
  const std::vector<Monitor> monitors = {monitor(0, 0, 1920, 1080, "left"), monitor(1920, 0, 2560, 1440, "right")};
  const ChooseCase cases[] = {
      {"centre on the second monitor wins over the current one", WindowGeometry{2000, 100, 1280, 860}, monitors[0],
       "right"},
      {"centre on the first monitor", WindowGeometry{100, 100, 1280, 860}, monitors[1], "left"},
      {"centre on no monitor: the current one", WindowGeometry{9000, 9000, 1280, 860}, monitors[1], "right"},
      {"centre on no monitor, current unknown: the first", WindowGeometry{9000, 9000, 1280, 860}, std::nullopt,
       "left"},
      {"nothing remembered: the current one", std::nullopt, monitors[1], "right"},
      {"current matches no monitor of the list: the first", std::nullopt, monitor(5, 5, 10, 10, "gone"), "left"},
      // 1280 + 1280/2 = 1920: on the right edge of "left", which does not belong to it.
      {"a centre on the right edge belongs to the next monitor", WindowGeometry{1280, 0, 1280, 860}, monitors[0],
       "right"},
      {"a centre on the bottom edge belongs to no monitor", WindowGeometry{0, 1080 - 430, 100, 860}, monitors[1],
       "right"},
      {"a centre on the left edge belongs to the monitor", WindowGeometry{-640, 0, 1280, 860}, monitors[1], "left"},
      {"extreme values do not overflow the centre", WindowGeometry{2'147'483'647, 2'147'483'647, 4'294'967'295u,
                                                                   4'294'967'295u},
       std::nullopt, "left"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_dashboard_monitor(monitors, c.remembered, c.current);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->name, c.expected) << c.name;
  }
}

TEST(ChooseDashboardMonitor, NoMonitorsGiveNone) {
  // An empty list gives no monitor, even with a remembered geometry and a current monitor.
  EXPECT_FALSE(choose_dashboard_monitor({}, WindowGeometry{}, monitor(0, 0, 10, 10)));
}

TEST(ChooseDashboardMonitor, MonitorsSharingAWorkAreaAreRepresentedByTheFirst) {
  // Mirrored screens report the same work area; the first of them stands for both.
  const std::vector<Monitor> monitors = {monitor(0, 0, 1920, 1080, "a"), monitor(0, 0, 1920, 1080, "b")};
  // The current monitor is "b", yet "a" comes back, because it is the first one with that work
  // area.
  const auto chosen = choose_dashboard_monitor(monitors, std::nullopt, monitors[1]);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "a");
}

}  // namespace
}  // namespace tessaline
