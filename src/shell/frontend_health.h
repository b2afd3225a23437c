// The shell's side of dashboard bundles on trial: it feeds the keeper (frontend_cache/health.h)
// with the start, the main window's loads, the answered calls of its page and the bound's
// timer, and answers get_frontend_health and use_builtin_frontend.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend_cache/health.h"
#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/timer.h"
#include "platform/types.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline {

class FrontendHealth : public std::enable_shared_from_this<FrontendHealth> {
 public:
  explicit FrontendHealth(std::chrono::milliseconds bound = frontend_cache::kTrialBound) : bound_(bound) {}

  // Before the start-up activation: what its prune must keep (the last good bundle).
  std::vector<std::string> kept_versions(const platform::App& app);
  // After it, before the first page: judges the bundle to serve, rolling a failed one back.
  void at_start(const platform::AppHandle& app);
  // activate_frontend_update made `version` current.
  void activated(const platform::App& app);

  // The main window's events (its loads) and the answered calls of its page. Events on the
  // UI thread; answers on any thread.
  void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);
  // Both go to the keeper made at start; before it, nothing is on trial.
  void on_answered(const platform::Sender& sender);
  // The window keeps losing its page and now serves the built-in one for this run.
  void page_kept_failing();

  // The commands' answers (keys in ascending order; see HealthKeeper::state). Any thread but
  // the UI thread (they read files).
  Result<Json> state(const platform::App& app);
  Result<Json> use_builtin(const platform::App& app);

 private:
  std::shared_ptr<frontend_cache::HealthKeeper> keeper(const platform::App& app);
  std::shared_ptr<frontend_cache::HealthKeeper> existing();

  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::shared_ptr<frontend_cache::HealthKeeper> keeper_;
  platform::Timer bound_timer_;
  // Where a pass is written: a call may be answered on the UI thread.
  std::weak_ptr<const platform::App> app_;
};

}  // namespace tessaline
