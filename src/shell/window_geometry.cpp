#include "shell/window_geometry.h"

#include <thread>

#include "shell/window_placement.h"
#include "support/log.h"
#include "support/thread_pool.h"

namespace tessaline {

std::atomic<bool> AUTH_COMPACT_MODE{false};

WindowGeometryKeeper::WindowGeometryKeeper(config::ConfigStore& store, const std::atomic<bool>& compact,
                                           std::chrono::milliseconds delay)
    : store_(store), compact_(compact), delay_(delay) {}

Result<void> WindowGeometryKeeper::restore(platform::Window& window) {
  // The latest geometry, not the one of the start: leaving the sign-in layout returns the
  // window to where the user last had it.
  const std::optional<config::WindowGeometry> remembered = store_.latest_window();
  auto monitors = window.available_monitors();
  if (!monitors) return Err(monitors.error());
  auto current = window.current_monitor();
  if (!current) return Err(current.error());

  const auto monitor = choose_dashboard_monitor(*monitors, remembered, *current);
  const config::WindowGeometry applied = fit_dashboard_geometry(monitor, remembered);
  if (auto sized = window.set_size(platform::PhysicalSize{applied.width, applied.height}); !sized) {
    return Err(sized.error());
  }
  if (auto moved = window.set_position(platform::PhysicalPosition{applied.x, applied.y}); !moved) {
    return Err(moved.error());
  }

  const std::uint64_t generation = ++generation_;
  if (store_.ready()) {
    save_if_current(applied, generation, "failed to persist corrected dashboard geometry: ");
  } else {
    // Without a usable settings file the first save waits for the origins to be probed (up
    // to seconds); the window does not wait with it.
    spawn_detached([self = shared_from_this(), applied, generation] {
      self->save_if_current(applied, generation, "failed to persist corrected dashboard geometry: ");
    });
  }
  return {};
}

void WindowGeometryKeeper::persist(platform::Window& window) {
  if (compact_.load(std::memory_order_acquire)) return;
  const std::uint64_t generation = ++generation_;
  const auto position = window.outer_position();
  if (!position) return;
  const auto size = window.outer_size();
  if (!size) return;
  save_if_current({position->x, position->y, size->width, size->height}, generation,
                  "failed to persist dashboard geometry: ");
}

void WindowGeometryKeeper::save_if_current(const config::WindowGeometry& geometry, std::uint64_t generation,
                                           const char* failure) {
  std::lock_guard lock(save_mutex_);
  if (generation_.load(std::memory_order_acquire) != generation) return;
  if (auto saved = store_.save_window_geometry(geometry); !saved) {
    log::warn(log::target::shell, "{}{}", failure, saved.error());
  }
}

void WindowGeometryKeeper::schedule_save(const platform::WindowPtr& window) {
  const std::uint64_t generation = ++generation_;
  spawn_detached([self = shared_from_this(), window, generation] {
    std::this_thread::sleep_for(self->delay_);
    if (self->generation_.load(std::memory_order_acquire) != generation) return;
    if (self->compact_.load(std::memory_order_acquire)) return;
    const auto position = window->outer_position();
    if (!position) return;
    const auto size = window->outer_size();
    if (!size) return;
    self->save_if_current({position->x, position->y, size->width, size->height}, generation,
                          "failed to persist dashboard geometry: ");
  });
}

void WindowGeometryKeeper::on_event(const platform::WindowPtr& window, const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::moved:
    case platform::WindowEventKind::resized:
      if (compact_.load(std::memory_order_acquire)) return;
      schedule_save(window);
      break;
    case platform::WindowEventKind::close_requested:
      // The save below draws a newer generation, so every pending delayed save gives up.
      persist(*window);
      // The window is never closed by the user: the application lives on in the background
      // until it is quit from the menu, and a reopen shows the same page again.
      (void)window->hide();
      break;
    default:
      break;
  }
}

}  // namespace tessaline
