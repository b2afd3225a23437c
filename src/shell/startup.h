// Start-up and life cycle of the application: what is built, the setup step that runs once
// the event loop is ready, and the window and application event handlers.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "bridge/bridge.h"
#include "platform/runtime.h"
#include "shell/commands.h"
#include "support/embedded.h"

namespace tessaline {

// Everything the backend needs to build the application: identity, the main window, the
// bridge with its permissions and commands (the dashboard's, the framework's and those of the
// extensions), the pages it trusts, the system opener for links that leave them, the
// tessaline-app scheme over `builtin` (which must outlive the application), the setup step
// and where the launches' arguments go (the deep links).
// `services` are what the shell's commands and the setup step work on.
// `answer_observer`, when set, sees every answered command with its arguments (start-up
// measurements).
Result<platform::AppSpec> make_app_spec(const AssetTable& builtin, const ShellServices& services,
                                        bridge::Bridge::AnswerObserver answer_observer = {});

// Sent to the page with the object check_daemon_status answers, whenever that object changes
// while the main window is shown.
inline constexpr std::string_view kDaemonStatusEvent = "daemon-status-changed";

// How long after start the background check for a newer dashboard runs.
inline constexpr std::chrono::seconds kUpdateCheckDelay{15};

// The setup step: places the main window at its remembered geometry, attaches its event
// handler (saving moves, resizes and closes; holding the daemon's live status while shown),
// activates a pending dashboard bundle, points the
// window at the dashboard, shows it, and starts the cache maintenance (prune, then one update
// check after kUpdateCheckDelay) and the background check for a newer application
// (update_checks.h). The notifier, when there is one, hears every change of the live status.
// Never fails: each failure is logged and the next step runs.
void setup(const platform::AppHandle& app, const ShellServices& services);

// Application events: a reopen (a second launch) shows and focuses the main window; a quit
// saves a window geometry still waiting for its burst to end.
void on_run_event(const platform::AppHandle& app, platform::RunEvent event, const ShellServices& services);

// The process entry's whole work: builds the application and runs its event loop. Gives the
// exit status; 101 when the application cannot be built.
int run();

}  // namespace tessaline
