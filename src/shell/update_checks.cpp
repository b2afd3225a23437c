#include "shell/update_checks.h"

#include "frontend_cache/activation.h"
#include "frontend_cache/records.h"
#include "support/log.h"

namespace tessaline {
namespace {

using WeakApp = std::weak_ptr<const platform::App>;

struct Background {
  AppUpdateCheck check;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<Notifier> notifier;
};

void run_background_check(const platform::App& app, const Background& background) {
  if (background.preferences && !background.preferences->get().update_check) return;
  auto found = background.check(app.stop_token());
  if (!found) {
    if (!app.stop_token().stop_requested()) {
      log::warn(log::target::shell, "application update check failed: {}", found.error());
    }
    return;
  }
  if (*found && background.notifier) background.notifier->app_update_found(app, **found);
}

// The next time first, so that neither a slow check nor a failed one moves the ones after it.
void schedule_background(const platform::App& app, std::chrono::milliseconds delay, WeakApp weak,
                         std::shared_ptr<const Background> background) {
  (void)app.schedule_after(delay, [weak, background] {
    const auto owner = weak.lock();
    if (!owner) return;
    schedule_background(*owner, kAppUpdateInterval, weak, background);
    owner->submit(Lane::waits, [weak, background] {
      if (const auto alive = weak.lock()) run_background_check(*alive, *background);
    });
  });
}

// One check asked for by the user, from its first try to its answer.
class AskedCheck : public std::enable_shared_from_this<AskedCheck> {
 public:
  AskedCheck(WeakApp app, frontend_cache::UpdateSettings dashboard, AppUpdateCheck check,
             std::shared_ptr<Notifier> notifier)
      : app_(std::move(app)), dashboard_(std::move(dashboard)), check_(std::move(check)),
        notifier_(std::move(notifier)) {}

  void submit() {
    if (const auto app = app_.lock()) app->submit(Lane::waits, [self = shared_from_this()] { self->attempt(); });
  }

 private:
  void attempt() {
    const auto app = app_.lock();
    if (!app) return;
    auto end = frontend_cache::run_check(*app, dashboard_);
    if (end.busy) {
      // Another check holds the cache; what it stages is this check's answer too, so this one
      // runs once it has ended rather than saying now that nothing is newer.
      (void)app->schedule_after(kBusyCheckRetry, [self = shared_from_this()] { self->submit(); });
      return;
    }
    UpdateCheckOutcome outcome;
    outcome.dashboard = std::move(end.result);
    if (outcome.dashboard && !*outcome.dashboard) outcome.dashboard = waiting_bundle(*app);
    outcome.application = check_ ? check_(app->stop_token()) : Result<std::optional<std::string>>();
    // A quit cut the checks short: there is nobody left to tell.
    if (app->stop_token().stop_requested()) return;
    notifier_->tell_check_outcome(*app, outcome);
  }

  // A bundle staged earlier that the next start would use: the user still has that update to get.
  static std::optional<std::string> waiting_bundle(const platform::App& app) {
    const auto root = frontend_cache::cache_root(app);
    if (!root) return std::nullopt;
    const auto pending = frontend_cache::read_pending(*root);
    if (!pending || !frontend_cache::pending_compatible(*pending, app.info().version)) return std::nullopt;
    return pending->version;
  }

  WeakApp app_;
  frontend_cache::UpdateSettings dashboard_;
  AppUpdateCheck check_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace

AppUpdateCheck updater_check(updater::UpdaterSettings settings, std::string current) {
  return [settings = std::move(settings),
          current = std::move(current)](std::stop_token stop) -> Result<std::optional<std::string>> {
    auto found = updater::check_for_update(settings, current, std::move(stop));
    if (!found) return Err(found.error());
    return found->version;
  };
}

void start_app_update_checks(const platform::AppHandle& app, AppUpdateCheck check,
                             std::shared_ptr<PreferenceStore> preferences, std::shared_ptr<Notifier> notifier) {
  if (!check) return;
  auto background =
      std::make_shared<const Background>(Background{std::move(check), std::move(preferences), std::move(notifier)});
  schedule_background(*app, kAppUpdateFirstCheck, WeakApp(app), std::move(background));
}

void check_for_updates_now(const platform::AppHandle& app, frontend_cache::UpdateSettings dashboard,
                           AppUpdateCheck check, std::shared_ptr<Notifier> notifier) {
  if (!notifier) return;
  // Told below with the rest of the answer, not on its own as a background check's would be.
  dashboard.on_staged = nullptr;
  std::make_shared<AskedCheck>(WeakApp(app), std::move(dashboard), std::move(check), std::move(notifier))->submit();
}

}  // namespace tessaline
