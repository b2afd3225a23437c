// Looking for a newer application without being asked (a minute after start, then daily), and
// the check for updates that the user asks for from outside the window, which looks for both a
// newer dashboard bundle and a newer application and always says what it found.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "extensions/updater/updater.h"
#include "frontend_cache/update.h"
#include "platform/app.h"
#include "shell/notifications.h"
#include "shell/preferences.h"

namespace tessaline {

// Asks the release server for the newest application: gives its version when it is newer
// than the running one, nothing when it is not, or why it could not tell. Blocks; called on a
// worker. `stop` ends the wait early (a quit).
using AppUpdateCheck = std::function<Result<std::optional<std::string>>(std::stop_token stop)>;

// The updater's own check with `settings`, against the running version `current`.
AppUpdateCheck updater_check(updater::UpdaterSettings settings, std::string current);

// When the background check for a newer application runs: this long after start, then every
// kAppUpdateInterval (time the machine is awake).
inline constexpr std::chrono::seconds kAppUpdateFirstCheck{60};
inline constexpr std::chrono::hours kAppUpdateInterval{24};

// Schedules the background check on the UI loop's timers and returns at once. Each time it
// falls due it runs `check` on a waiting worker when the "update_check" preference is on
// (read then, so a change counts from the next time) and tells `notifier` of a newer version.
// A failed check is logged and tried again at the next time. The timers hold the application
// weakly: a quit ends them. Any thread.
void start_app_update_checks(const platform::AppHandle& app, AppUpdateCheck check,
                             std::shared_ptr<PreferenceStore> preferences, std::shared_ptr<Notifier> notifier);

// How long a check the user asked for waits before it tries again while another dashboard
// check holds the cache.
inline constexpr std::chrono::milliseconds kBusyCheckRetry{500};

// The check the user asks for from outside the window. On waiting workers, it runs one
// dashboard check with `dashboard` (after any check already running has ended, so that what
// that one stages is not missed) and one application check, then hands both outcomes to
// `notifier`, which tells them whatever the preferences say. A bundle staged earlier and not
// yet in use counts as a newer dashboard. Returns at once. Any thread.
void check_for_updates_now(const platform::AppHandle& app, frontend_cache::UpdateSettings dashboard,
                           AppUpdateCheck check, std::shared_ptr<Notifier> notifier);

}  // namespace tessaline
