#include "config/store.h"

#include <system_error>
#include <utility>

#include "support/files.h"

namespace tessaline::config {

ConfigStore::ConfigStore(PathSource path, std::string default_dashboard_origin, Fallback fallback)
    : path_(std::move(path)),
      default_dashboard_origin_(std::move(default_dashboard_origin)),
      fallback_(std::move(fallback)) {}

const DesktopConfig& ConfigStore::resolve_once() {
  // Takes no other lock of the store: a caller may hold none of them while it waits here.
  std::call_once(once_, [this] {
    std::optional<DesktopConfig> loaded;
    if (auto path = path_()) loaded = load_yaml(*path, default_dashboard_origin_);
    resolved_ = loaded ? std::move(*loaded) : fallback_();
  });
  return *resolved_;
}

DesktopConfig ConfigStore::resolved() { return resolve_once(); }

std::optional<WindowGeometry> ConfigStore::latest_window() {
  const DesktopConfig& resolved = resolve_once();
  std::lock_guard lock(save_mutex_);
  return last_saved_ ? last_saved_->window : resolved.window;
}

// Every save resolves first: the file it writes must not become what this run resolves, or a
// new origin would apply before the restart that the user is offered for it.
Result<void> ConfigStore::save(const DesktopConfig& config) {
  (void)resolve_once();
  std::lock_guard lock(save_mutex_);
  return save_locked(config);
}

Result<void> ConfigStore::save_window_geometry(const WindowGeometry& window) {
  const DesktopConfig& resolved = resolve_once();
  std::lock_guard lock(save_mutex_);
  DesktopConfig config = last_saved_ ? *last_saved_ : resolved;
  config.window = window;
  return save_locked(config);
}

Result<void> ConfigStore::save_dashboard_origin(const std::string& origin) {
  const DesktopConfig& resolved = resolve_once();
  std::lock_guard lock(save_mutex_);
  DesktopConfig config = last_saved_ ? *last_saved_ : resolved;
  config.dashboard_origin = origin;
  return save_locked(config);
}

Result<void> ConfigStore::save_locked(const DesktopConfig& config) {
  const auto path = path_();
  if (!path) return Err(path.error());
  if (const auto folder = path->parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err(os_error_text(ec.value()));
  }
  const auto text = write_desktop_yaml(config);
  if (!text) return Err(text.error());
  if (auto written = atomic_replace(*path, byte_view(*text)); !written) return Err(written.error());
  last_saved_ = config;
  return {};
}

}  // namespace tessaline::config
