// The dashboard window's remembered geometry: restoring it at start and when the sign-in
// layout ends, and saving it after each burst of moves and resizes, when the window is closed
// and when the application quits. Positions and sizes are device pixels.
//
// Threads: every method runs on the UI thread, which only reads the window and hands the
// write to the files lane (support/workers.h). That lane writes one save after another in the
// order they were asked for, so a later geometry always lands last, and the UI thread never
// waits for the disk or for the origins being probed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "config/store.h"
#include "platform/app.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "support/result.h"

namespace tessaline {

// Set while the main window shows the sign-in layout; nothing is saved meanwhile. Written by
// the window-mode command only, with release ordering; read with acquire ordering.
extern std::atomic<bool> AUTH_COMPACT_MODE;

inline constexpr std::chrono::milliseconds kGeometrySaveDelay{300};

class WindowGeometryKeeper : public std::enable_shared_from_this<WindowGeometryKeeper> {
 public:
  // `store` and `compact` outlive the keeper (the application's are process-wide). `delay`
  // is how long a burst of moves and resizes must be quiet before it is saved.
  WindowGeometryKeeper(config::ConfigStore& store, const std::atomic<bool>& compact,
                       std::chrono::milliseconds delay = kGeometrySaveDelay);

  // Places `window` at the latest remembered geometry, fitted to the monitor it belongs on,
  // then saves what was applied (also when nothing changed: a first start writes the file).
  // Errors: the text of the failed monitor query or window request; a failed save is only
  // logged ("failed to persist corrected dashboard geometry: ...").
  Result<void> restore(const platform::App& app, platform::Window& window);

  // Saves the window's present position and size, unless the sign-in layout is on, and drops
  // a save still waiting for its burst to end. A failed query saves nothing and says nothing;
  // a failed save is logged.
  void persist(const platform::App& app, platform::Window& window);

  // The main window's event handler: a move or resize saves once the burst has been quiet
  // for the delay; a close request saves at once and hides the window.
  void on_event(const platform::AppHandle& app, const platform::WindowPtr& window, const platform::WindowEvent& event);

  // The application is quitting: a burst still waiting for its delay is saved now.
  void flush(const platform::App& app);

 private:
  void drop_pending();
  void save(const platform::App& app, const config::WindowGeometry& geometry, const char* failure);

  config::ConfigStore& store_;
  const std::atomic<bool>& compact_;
  const std::chrono::milliseconds delay_;
  platform::Timer pending_;                    // the burst's save, while it waits
  bool burst_pending_ = false;                 // whether pending_ is still to run
  std::weak_ptr<platform::Window> pending_of_;  // and the window it is for
};

}  // namespace tessaline
