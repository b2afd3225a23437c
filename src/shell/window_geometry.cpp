#include "shell/window_geometry.h"

#include "shell/window_placement.h"
#include "support/log.h"

namespace tessaline {

std::atomic<bool> AUTH_COMPACT_MODE{false};

WindowGeometryKeeper::WindowGeometryKeeper(config::ConfigStore& store, const std::atomic<bool>& compact,
                                           std::chrono::milliseconds delay)
    : store_(store), compact_(compact), delay_(delay) {}

Result<void> WindowGeometryKeeper::restore(const platform::App& app, platform::Window& window) {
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
  drop_pending();
  save(app, applied, "failed to persist corrected dashboard geometry: ");
  return {};
}

void WindowGeometryKeeper::drop_pending() {
  pending_.cancel();
  burst_pending_ = false;
}

void WindowGeometryKeeper::persist(const platform::App& app, platform::Window& window) {
  drop_pending();
  if (compact_.load(std::memory_order_acquire)) return;
  const auto position = window.outer_position();
  if (!position) return;
  const auto size = window.outer_size();
  if (!size) return;
  save(app, {position->x, position->y, size->width, size->height}, "failed to persist dashboard geometry: ");
}

void WindowGeometryKeeper::save(const platform::App& app, const config::WindowGeometry& geometry,
                                const char* failure) {
  // The store outlives the keeper, and the keeper every job it hands out.
  app.submit(Lane::files, [self = shared_from_this(), geometry, failure] {
    if (auto saved = self->store_.save_window_geometry(geometry); !saved) {
      log::warn(log::target::shell, "{}{}", failure, saved.error());
    }
  });
}

void WindowGeometryKeeper::on_event(const platform::AppHandle& app, const platform::WindowPtr& window,
                                    const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::moved:
    case platform::WindowEventKind::resized: {
      if (compact_.load(std::memory_order_acquire)) return;
      // One timer for the burst, moved along by each event: the save follows its last event.
      pending_.cancel();
      burst_pending_ = true;
      pending_of_ = window;
      pending_ = app->schedule_after(delay_, [self = weak_from_this(), app = std::weak_ptr<const platform::App>(app),
                                              window = std::weak_ptr<platform::Window>(window)] {
        const auto keeper = self.lock();
        const auto owner = app.lock();
        const auto target = window.lock();
        if (keeper && owner && target) keeper->persist(*owner, *target);
      });
      break;
    }
    case platform::WindowEventKind::close_requested:
      persist(*app, *window);
      // The window is never closed by the user: the application lives on in the background
      // until it is quit from the menu, and a reopen shows the same page again.
      (void)window->hide();
      break;
    default:
      break;
  }
}

void WindowGeometryKeeper::flush(const platform::App& app) {
  if (!burst_pending_) return;
  if (const auto window = pending_of_.lock()) persist(app, *window);
}

}  // namespace tessaline
