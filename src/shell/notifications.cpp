/*
 * Turns shell events into desktop notifications and decides which ones to show. Notifier keeps two
 * pieces of state under mutex_: whether the agent was last seen crash-looping, and which
 * application versions were already told this run. Each event then notifies, withdraws or stays
 * silent. That choice depends on this state, on the notifications preference, and, for install and
 * dashboard events, on whether the main window is hidden. The builder functions only compose each
 * notification's id, title, body and final "agent" or "updates" field.
 */
#include "shell/notifications.h"

#include "shell/bundle_config.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaline {
namespace {

using platform::Notification;

// The state value that counts as a crash loop. Any other value, a missing key or a non-string
// state counts as no loop.
constexpr std::string_view kCrashLooping = "crash-looping";

std::string id(std::string_view text) { return std::string(text); }

Notification crash_looping(const platform::App& app) {
  const std::string& name = app.info().name;
  return {id(kCrashLoopingNotification), "The " + name + " agent keeps stopping",
          "It ended right after starting several times in a row. Its logs on the Agent page may say why.", "agent"};
}

// A failure names whether the update or the install failed and uses the error text as the body. A
// success with an empty version points to the Agent page instead.
Notification install_finished(const platform::App& app, bool upgrade, const Result<std::string>& outcome) {
  const std::string& name = app.info().name;
  if (!outcome) {
    return {id(kAgentInstalledNotification),
            upgrade ? "The " + name + " agent could not be updated" : "The " + name + " agent could not be installed",
            outcome.error(), "agent"};
  }
  const std::string title = "The " + name + " agent is " + (upgrade ? "updated" : "installed");
  if (outcome->empty()) return {id(kAgentInstalledNotification), title, "Its status is on the Agent page.", "agent"};
  return {id(kAgentInstalledNotification), title,
          upgrade ? "Version " + *outcome + " of the agent is installed." : "The agent " + *outcome + " is installed.",
          "agent"};
}

// Uses the same id as the failed dashboard check in tell_check_outcome, so either one replaces the
// other.
Notification dashboard_update(const std::string& version) {
  return {id(kDashboardUpdateNotification), "A dashboard update is ready",
          "Dashboard " + version + " is downloaded. It is used from the next start, or now from the Updates page.",
          "updates"};
}

Notification app_update(const platform::App& app, const std::string& version) {
  const std::string& name = app.info().name;
  return {id(kAppUpdateNotification), name + " " + version + " is available",
          "You have " + app.info().version + ". Install the new version from the Updates page.", "updates"};
}

}  // namespace

// A missing window counts as hidden. An is_visible that gives an error makes this false, so the
// window counts as shown.
bool main_window_hidden(const platform::App& app) {
  const platform::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return true;
  const auto visible = window->is_visible();
  return visible && !*visible;
}

Notifier::Notifier(std::shared_ptr<PreferenceStore> preferences) : preferences_(std::move(preferences)) {}

// Without a preference store, notifications count as on.
bool Notifier::enabled() { return !preferences_ || preferences_->get().notifications; }

void Notifier::daemon_status_changed(const platform::App& app, const Json& status) {
  const auto state = status.find("state");
  const bool looping =
      state != status.end() && state->is_string() && state->get_ref<const std::string&>() == kCrashLooping;
  {
    const std::lock_guard lock(mutex_);
    // Only a change of state goes further, so a loop notifies once and its end withdraws once;
    // repeated reports of the same state stop here.
    if (looping == crash_looping_) return;
    crash_looping_ = looping;
  }
  // The withdrawal happens even with notifications off, since it only removes what is shown.
  if (!looping) {
    // It runs again, or was stopped: a notice that it keeps stopping would now be wrong.
    app.withdraw_notification(kCrashLoopingNotification);
    return;
  }
  // crash_looping_ was already updated above, so with notifications off during a loop, turning
  // them on shows nothing until the loop ends and comes back.
  if (enabled()) app.notify(crash_looping(app));
}

void Notifier::daemon_install_finished(const platform::App& app, bool upgrade, const Result<std::string>& outcome) {
  if (!enabled() || !main_window_hidden(app)) return;
  app.notify(install_finished(app, upgrade, outcome));
}

void Notifier::dashboard_staged(const platform::App& app, const std::string& version) {
  if (!enabled() || !main_window_hidden(app)) return;
  app.notify(dashboard_update(version));
}

void Notifier::app_update_found(const platform::App& app, const std::string& version) {
  if (!enabled()) return;
  {
    const std::lock_guard lock(mutex_);
    // insert's second is false for a version already told, whether by this method or by
    // tell_check_outcome.
    if (!app_versions_told_.insert(version).second) return;
  }
  app.notify(app_update(app, version));
}

void Notifier::tell_check_outcome(const platform::App& app, const UpdateCheckOutcome& outcome) {
  const std::string& name = app.info().name;
  const auto& dashboard = outcome.dashboard;
  const auto& application = outcome.application;
  // "Up to date" needs both checks to have answered with nothing newer; a failure in either, or
  // any newer version, takes the path below. No branch here consults enabled().
  if (dashboard && !*dashboard && application && !*application) {
    app.notify({id(kUpToDateNotification), name + " is up to date",
                name + " " + app.info().version + " and its dashboard are the newest versions.", "updates"});
    return;
  }
  // Something else to say: an earlier "up to date" is no longer true, or no longer known.
  app.withdraw_notification(kUpToDateNotification);
  if (!dashboard) {
    app.notify({id(kDashboardUpdateNotification), "Could not check for a dashboard update", dashboard.error(),
                "updates"});
  } else if (*dashboard) {
    app.notify(dashboard_update(**dashboard));
  }
  if (!application) {
    app.notify({id(kAppUpdateNotification), "Could not check for a new version of " + name, application.error(),
                "updates"});
  } else if (*application) {
    {
      const std::lock_guard lock(mutex_);
      // Recording the version keeps app_update_found from telling it again later in the run.
      app_versions_told_.insert(**application);
    }
    app.notify(app_update(app, **application));
  }
}

}  // namespace tessaline
