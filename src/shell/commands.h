// The dashboard's own commands, looked up by exact name (byte for byte, case-sensitive).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/bridge.h"
#include "config/store.h"
#include "daemon_manager/host.h"
#include "daemon_manager/status_watcher.h"
#include "frontend_cache/update.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/login_items.h"
#include "shell/frontend_health.h"
#include "shell/notifications.h"
#include "shell/preferences.h"
#include "shell/update_checks.h"
#include "platform/status_icon.h"
#include "shell/window_geometry.h"

namespace tessaline {

inline constexpr std::array<std::string_view, 27> kCommandNames = {
    "platform",           "check_daemon_status",   "install_or_update_daemon", "store_daemon_pairing",
    "restart_daemon",     "stop_daemon",           "open_daemon_logs",         "get_dashboard_origin",
    "set_dashboard_origin", "set_auth_window_mode", "restart_app",             "get_frontend_info",
    "check_frontend_update", "activate_frontend_update",
    "start_daemon",       "cancel_daemon_install", "cancel_frontend_update_check", "read_daemon_logs",
    "get_stored_dashboard_origin",
    "get_login_items",    "set_login_item",        "remove_daemon",            "copy_diagnostics",
    "get_preferences",    "set_preferences",
    "get_frontend_health", "use_builtin_frontend",
};

// What the shell's commands work on; the application's are process-wide and outlive the
// bridge. Tests hand in their own.
struct ShellServices {
  config::ConfigStore& config;
  std::shared_ptr<WindowGeometryKeeper> geometry;
  std::atomic<bool>& compact;
  // Where the update checks look for a newer dashboard.
  frontend_cache::UpdateSettings updates;
  // The programs, credential store and opener the daemon commands work with.
  std::shared_ptr<const daemon_manager::Host> daemon;
  // The system's dialogs; null: the dialog commands answer that they are not available.
  std::shared_ptr<platform::Dialogs> dialogs;
  // Keeps the daemon's status current while the window is shown and tells the page of each
  // change; null: no live status (check_daemon_status still answers).
  std::shared_ptr<daemon_manager::StatusWatcher> daemon_status = nullptr;
  // Checks now for a newer dashboard bundle and a newer application, as the user asked from
  // outside the window, and tells the user what it found; null: not offered.
  std::function<void(const platform::AppHandle&)> check_for_updates = nullptr;
  // What starts at login; null: the login-item commands answer as unknown commands do.
  std::shared_ptr<platform::LoginItems> login_items = nullptr;
  // Where "Copy diagnostics" puts its report; null: that command answers that it cannot.
  std::shared_ptr<platform::Clipboard> clipboard = nullptr;
  // The user's preferences behind get_preferences and set_preferences; null: those commands
  // are known but not available.
  std::shared_ptr<PreferenceStore> preferences = nullptr;
  // Tells the user, through the desktop's notifications, of what happened while the window may
  // be hidden; null: nothing is told.
  std::shared_ptr<Notifier> notifier = nullptr;
  // The background check for a newer application (a minute after start, then daily); null:
  // none.
  AppUpdateCheck app_update_check = nullptr;
  // Makes the status icon, on the UI thread, once the loop is ready; null: this platform has
  // none (the first close of a run then says how to bring the window back).
  std::function<std::unique_ptr<platform::StatusIcon>(const platform::AppHandle&)> status_icon = nullptr;
  // Dashboard bundles on trial: judged at start, fed with the main window's loads and answered
  // calls, and behind get_frontend_health and use_builtin_frontend.
  std::shared_ptr<FrontendHealth> health = std::make_shared<FrontendHealth>();
};

// Start, Stop and Restart of the agent, as the window's start_daemon, stop_daemon and
// restart_daemon run them: on the control lane, in order with every other daemon command, and
// the live status looks again once each is done. `done`, when set, hears the outcome on that
// worker; an action dropped unrun at quit is never heard of. Without the daemon services it
// does nothing. Any thread.
enum class AgentAction { start, stop, restart };
void run_agent_action(const platform::AppHandle& app, const ShellServices& services, AgentAction action,
                      std::function<void(const Result<void>&)> done = nullptr);

// Registers every command of the table: those whose subsystem is built with their handler,
// the others by name only, so that the permission check treats them as known commands.
void install_commands(bridge::Bridge& bridge, const ShellServices& services);

}  // namespace tessaline
