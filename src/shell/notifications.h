// What the application tells the user through the desktop's notifications, for what needs
// the user while the window may be hidden: the agent crashing over and over, an agent install
// that ended out of sight, a dashboard update staged out of sight, a newer application, and
// the answer to a check for updates asked for from outside the window.
//
// Each kind of event has one notification id, so a repeat replaces the one shown instead of
// stacking copies, and each event notifies once: a crash loop once until it has ended and come
// back, a newer application once per version in a run. With the "notifications" preference off
// nothing is shown, except the answer to a check the user asked for.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/preferences.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline {

// The notification ids, one per kind of event.
inline constexpr std::string_view kCrashLoopingNotification = "agent-crash-looping";
inline constexpr std::string_view kAgentInstalledNotification = "agent-installed";
inline constexpr std::string_view kDashboardUpdateNotification = "dashboard-update";
inline constexpr std::string_view kAppUpdateNotification = "app-update";
inline constexpr std::string_view kUpToDateNotification = "up-to-date";

// What a check for updates that the user asked for found: for each of the dashboard and the
// application, a newer version, nothing newer, or why the check failed.
struct UpdateCheckOutcome {
  Result<std::optional<std::string>> dashboard = std::optional<std::string>();
  Result<std::optional<std::string>> application = std::optional<std::string>();
};

// Threads: every method may be called from any thread but the UI thread (they read the
// preferences, which may touch the disk, and ask the main window whether it is shown, which
// waits for the UI thread); the notifications themselves go out without waiting.
class Notifier {
 public:
  explicit Notifier(std::shared_ptr<PreferenceStore> preferences);

  // A daemon status (the object check_daemon_status answers) as the live status reports it.
  // A move into "crash-looping" notifies; staying there does not, and leaving it takes the
  // notification back, so the next crash loop notifies again.
  void daemon_status_changed(const platform::App& app, const Json& status);

  // An install of the agent (`upgrade`: replacing one that was there) ended with the installed
  // version or an error. Notifies only when the main window is hidden: a shown window's page
  // tells the user itself.
  void daemon_install_finished(const platform::App& app, bool upgrade, const Result<std::string>& outcome);

  // A check nobody asked for staged dashboard bundle `version`. Notifies only when the main
  // window is hidden, as above.
  void dashboard_staged(const platform::App& app, const std::string& version);

  // The background check found application `version`: notifies once per version in a run.
  void app_update_found(const platform::App& app, const std::string& version);

  // The answer to a check the user asked for, whatever the preferences say: one notification
  // for each newer version and each failed check, or "up-to-date" when both checks answered
  // and neither found anything newer. A version told here is not told again by app_update_found.
  void tell_check_outcome(const platform::App& app, const UpdateCheckOutcome& outcome);

 private:
  bool enabled();

  std::shared_ptr<PreferenceStore> preferences_;
  std::mutex mutex_;
  bool crash_looping_ = false;
  std::set<std::string, std::less<>> app_versions_told_;
};

// Whether the main window is out of sight: hidden, or not there at all. A window that cannot
// answer counts as shown (the application is ending). Any thread.
bool main_window_hidden(const platform::App& app);

}  // namespace tessaline
