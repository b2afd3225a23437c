// The dashboard window's remembered geometry: restoring it at start and when the sign-in
// layout ends, and saving it after each burst of moves and resizes and when the window is
// closed. Positions and sizes are device pixels.
//
// Threads: restore() and the event handler run on the UI thread; the delayed saves run on
// short-lived threads of their own. Window requests made from those threads are carried out
// on the UI thread by the platform layer. No window request is made while a save holds the
// store, so the UI thread never waits on a thread that waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "config/store.h"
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
  // then saves what was applied (also when nothing changed: a first start writes the file) on
  // a thread of its own, unless a newer save was asked for meanwhile. Errors: the text of the
  // failed monitor query or window request; a failed save is only logged ("failed to persist
  // corrected dashboard geometry: ...").
  Result<void> restore(platform::Window& window);

  // Saves the window's present position and size now, unless the sign-in layout is on. A
  // failed query saves nothing and says nothing; a failed save is logged.
  void persist(platform::Window& window);

  // The main window's event handler: a move or resize saves once the burst is over; a close
  // request saves at once, drops the pending saves and hides the window.
  void on_event(const platform::WindowPtr& window, const platform::WindowEvent& event);

  // Waits until every save started on a thread of its own so far has written or given up.
  void wait_for_saves();

 private:
  // Saves `geometry` unless a newer save was asked for since `generation` was drawn.
  void save_if_current(const config::WindowGeometry& geometry, std::uint64_t generation, const char* failure);
  void schedule_save(const platform::WindowPtr& window);
  // Runs `job` on a thread of its own, counted until it ends.
  void spawn_save(std::function<void()> job);

  config::ConfigStore& store_;
  const std::atomic<bool>& compact_;
  const std::chrono::milliseconds delay_;
  // Each request for a save draws the next value; a delayed save goes ahead only while its
  // value is still the newest, checked under save_mutex_ right before writing, so an older
  // save can never land after a newer one.
  std::atomic<std::uint64_t> generation_{0};
  std::mutex save_mutex_;
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int threads_ = 0;
};

}  // namespace tessaline
