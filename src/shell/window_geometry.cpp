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

  // Saved off the UI thread: the window is placed already, and the save may have to wait for
  // the origins to be probed (a first start without a usable settings file) or for the disk.
  const std::uint64_t generation = ++generation_;
  spawn_save([this, applied, generation] {
    save_if_current(applied, generation, "failed to persist corrected dashboard geometry: ");
  });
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
  spawn_save([this, window, generation] {
    std::this_thread::sleep_for(delay_);
    if (generation_.load(std::memory_order_acquire) != generation) return;
    if (compact_.load(std::memory_order_acquire)) return;
    const auto position = window->outer_position();
    if (!position) return;
    const auto size = window->outer_size();
    if (!size) return;
    save_if_current({position->x, position->y, size->width, size->height}, generation,
                    "failed to persist dashboard geometry: ");
  });
}

void WindowGeometryKeeper::spawn_save(std::function<void()> job) {
  {
    std::lock_guard lock(threads_mutex_);
    ++threads_;
  }
  // The thread keeps the keeper alive; the keeper's owner keeps the store.
  spawn_detached([self = shared_from_this(), job = std::move(job)] {
    struct Done {
      WindowGeometryKeeper& keeper;
      ~Done() {
        std::lock_guard lock(keeper.threads_mutex_);
        if (--keeper.threads_ == 0) keeper.threads_done_.notify_all();
      }
    } done{*self};
    job();
  });
}

void WindowGeometryKeeper::wait_for_saves() {
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return threads_ == 0; });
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
