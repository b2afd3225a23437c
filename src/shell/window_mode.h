// The commands that change the shell itself: the sign-in layout of the main window, the
// dashboard origin, and restarting into a changed origin or a staged dashboard.
#pragma once

#include <atomic>
#include <string>

#include "config/store.h"
#include "platform/app.h"
#include "platform/ipc.h"
#include "shell/window_geometry.h"
#include "support/result.h"

namespace tessaline {

// Sizes of the two layouts in logical points (the display's scale factor applies).
inline constexpr platform::LogicalSize kCompactMinSize{420, 560};
inline constexpr platform::LogicalSize kCompactSize{460, 640};
inline constexpr platform::LogicalSize kDashboardMinSize{960, 600};

// Switches the main window to the small centred sign-in layout (`compact`) or back to the
// dashboard at its latest remembered geometry, shown. `compact_flag` is set first, so that the
// moves and resizes of the switch are not saved. The first failing request ends the command
// with its text; the flag keeps its new value. "main window is unavailable" when there is no
// main window, the flag then unchanged. UI thread.
Result<void> set_auth_window_mode(const platform::App& app, WindowGeometryKeeper& geometry,
                                  std::atomic<bool>& compact_flag, bool compact);

// Restarts the application. The call that asked for it is never answered: `responder` is kept
// until the process ends, so the page sees no answer before the relaunch replaces it.
void restart_app(const platform::App& app, platform::Responder responder);

}  // namespace tessaline
