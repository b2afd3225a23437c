/*
 * Makes one HealthKeeper per run on first use, under mutex_, and routes the shell's events to it:
 * the start, activations, main-window loads, answered page calls and the trial bound's timer. The
 * verdicts bound_passed and confirm are submitted to the files lane, so they never run on the UI
 * thread.
 */
#include "shell/frontend_health.h"

#include "frontend_cache/records.h"
#include "shell/bundle_config.h"
#include "support/json.h"

namespace tessaline {

// Returns the cached keeper, or builds one from the data folder, cache root and application
// version. If either folder is unknown it returns null, and the next call tries again.
std::shared_ptr<frontend_cache::HealthKeeper> FrontendHealth::keeper(const platform::App& app) {
  std::lock_guard lock(mutex_);
  if (keeper_) return keeper_;
  auto data_dir = app.data_dir();
  auto root = frontend_cache::cache_root(app);
  if (!data_dir || !root) return nullptr;
  keeper_ = std::make_shared<frontend_cache::HealthKeeper>(*data_dir, *root, app.info().version);
  return keeper_;
}

std::vector<std::string> FrontendHealth::kept_versions(const platform::App& app) {
  const auto k = keeper(app);
  return k ? k->kept_versions() : std::vector<std::string>{};
}

void FrontendHealth::at_start(const platform::AppHandle& app) {
  {
    std::lock_guard lock(mutex_);
    // app_ is set before the keeper's at_start, so an answer arriving later on any thread can find
    // the App to submit the pass to.
    app_ = app;
  }
  if (const auto k = keeper(*app)) k->at_start();
}

void FrontendHealth::activated(const platform::App& app) {
  const auto k = keeper(app);
  auto root = frontend_cache::cache_root(app);
  if (!k || !root) return;
  if (auto record = frontend_cache::read_current(*root)) k->activated(*record);
}

void FrontendHealth::on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  const auto k = keeper(*app);
  if (!k) return;
  if (event.kind == platform::WindowEventKind::load_started) {
    k->load_started(event.load);
  } else if (event.kind == platform::WindowEventKind::load_finished && k->load_finished(event.load)) {
    // The bound runs from the end of the first load of the bundle on trial; the keeper ignores
    // it once the page has answered.
    std::lock_guard lock(mutex_);
    // Cancelling first keeps a single bound timer: each qualifying finished load restarts the
    // count.
    bound_timer_.cancel();
    // The timer holds the App only weakly, so if it fires after the App is gone it does nothing.
    bound_timer_ = app->schedule_after(bound_, [k, weak = std::weak_ptr<const platform::App>(app)] {
      // The verdict is written off the UI thread.
      if (const auto owner = weak.lock()) owner->submit(Lane::files, [k] { k->bound_passed(); });
    });
  }
}

// Unlike keeper(), this never builds one, so answers and failure reports that come before the
// keeper exists find nothing on trial.
std::shared_ptr<frontend_cache::HealthKeeper> FrontendHealth::existing() {
  std::lock_guard lock(mutex_);
  return keeper_;
}

void FrontendHealth::on_answered(const platform::Sender& sender) {
  if (sender.window_label != kMainWindow) return;
  const auto k = existing();
  if (!k) return;
  // When take_pass gives nothing, there is nothing to confirm and the call ends here.
  auto passed = k->take_pass(sender.load, sender.load_finished);
  if (!passed) return;
  std::shared_ptr<const platform::App> app;
  {
    std::lock_guard lock(mutex_);
    app = app_.lock();
  }
  // With the App already gone, the pass is dropped.
  if (!app) return;
  app->submit(Lane::files, [k, passed = std::move(*passed)] { k->confirm(passed); });
}

void FrontendHealth::page_kept_failing() {
  if (const auto k = existing()) k->page_kept_failing();
}

Result<Json> FrontendHealth::state(const platform::App& app) {
  const auto k = keeper(app);
  if (!k) return Err("the application's data folder is unknown");
  return k->state();
}

Result<Json> FrontendHealth::use_builtin(const platform::App& app) {
  const auto k = keeper(app);
  if (!k) return Err("the application's data folder is unknown");
  return k->use_builtin();
}

}  // namespace tessaline
