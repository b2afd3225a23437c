// Pages of the dashboard asked for from outside the window: a notification's click, the status
// icon's menu, a tessaline://open/<page> link.
#pragma once

#include <array>
#include <string_view>

#include "platform/app.h"

namespace tessaline {

// Sent to the dashboard with {"page": <name>} when a page is asked for; the page shows it.
inline constexpr std::string_view kOpenPageEvent = "open-page";

// The pages that may be asked for by name.
inline constexpr std::array<std::string_view, 6> kDashboardPages = {"overview", "agent", "updates",
                                                                    "settings", "links", "about"};

bool is_dashboard_page(std::string_view page);

// Brings the main window forward and focuses it, then asks the dashboard for `page`. An empty
// `page` only brings the window forward; an unknown one does that too and is logged, since it
// can only come from a notification of an older or newer build. UI thread.
void open_page(const platform::AppHandle& app, std::string_view page);

}  // namespace tessaline
