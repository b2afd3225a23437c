#include "shell/window_mode.h"

#include <mutex>
#include <vector>

#include "shell/bundle_config.h"

namespace tessaline {

Result<void> set_auth_window_mode(const platform::App& app, WindowGeometryKeeper& geometry,
                                  std::atomic<bool>& compact_flag, bool compact) {
  const platform::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return Err("main window is unavailable");
  if (compact) {
    compact_flag.store(true, std::memory_order_release);
    if (auto r = window->set_min_size(kCompactMinSize); !r) return r;
    if (auto r = window->set_size(kCompactSize); !r) return r;
    return window->center();
  }
  compact_flag.store(false, std::memory_order_release);
  if (auto r = window->set_min_size(kDashboardMinSize); !r) return r;
  if (auto r = geometry.restore(app, *window); !r) return r;
  return window->show();
}

void restart_app(const platform::App& app, platform::Responder responder) {
  // Never destroyed: a responder that goes away answers its call, and the page would see
  // that answer in the moment before the relaunch.
  static auto* const kept = new std::vector<platform::Responder>();
  static std::mutex mutex;
  {
    std::lock_guard lock(mutex);
    kept->push_back(std::move(responder));
  }
  app.restart();
}

}  // namespace tessaline
