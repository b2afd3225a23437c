#include "config/store.h"

#include <system_error>
#include <utility>

#include "support/files.h"

namespace tessaline::config {

ConfigStore::ConfigStore(PathSource path, std::string default_dashboard_origin, Fallback fallback)
    : path_(std::move(path)),
      default_dashboard_origin_(std::move(default_dashboard_origin)),
      fallback_(std::move(fallback)) {}

// The file is read apart from the probing so that the window can be placed while the
// origins are still being probed.
const std::optional<DesktopConfig>& ConfigStore::read_file_once() {
  std::call_once(file_once_, [this] {
    if (auto path = path_()) from_file_ = load_yaml(*path, default_dashboard_origin_);
    file_read_.store(true, std::memory_order_release);
  });
  return from_file_;
}

const DesktopConfig& ConfigStore::resolve_once() {
  // Takes no other lock of the store: a caller may hold none of them while it waits here.
  std::call_once(once_, [this] {
    const auto& loaded = read_file_once();
    resolved_ = loaded ? *loaded : fallback_();
    resolved_ready_.store(true, std::memory_order_release);
  });
  return *resolved_;
}

void ConfigStore::load() { (void)read_file_once(); }

bool ConfigStore::ready() {
  if (resolved_ready_.load(std::memory_order_acquire)) return true;
  // Never waits for a read another thread has begun: the caller may be the UI thread.
  return file_read_.load(std::memory_order_acquire) && from_file_.has_value();
}

DesktopConfig ConfigStore::resolved() { return resolve_once(); }

std::optional<WindowGeometry> ConfigStore::latest_window() {
  const auto& loaded = read_file_once();
  std::lock_guard lock(state_mutex_);
  if (last_saved_) return last_saved_->window;
  return loaded ? loaded->window : std::nullopt;
}

// Every save resolves first: the file it writes must not become what this run resolves, or a
// new origin would apply before the restart that the user is offered for it.
Result<void> ConfigStore::save(const DesktopConfig& config) {
  (void)resolve_once();
  std::lock_guard lock(save_mutex_);
  return save_locked(config);
}

DesktopConfig ConfigStore::last_saved_or(const DesktopConfig& resolved) {
  std::lock_guard lock(state_mutex_);
  return last_saved_ ? *last_saved_ : resolved;
}

Result<void> ConfigStore::save_window_geometry(const WindowGeometry& window) {
  const DesktopConfig& resolved = resolve_once();
  std::lock_guard lock(save_mutex_);
  DesktopConfig config = last_saved_or(resolved);
  config.window = window;
  return save_locked(config);
}

Result<void> ConfigStore::save_dashboard_origin(const std::string& origin) {
  const DesktopConfig& resolved = resolve_once();
  std::lock_guard lock(save_mutex_);
  DesktopConfig config = last_saved_or(resolved);
  config.dashboard_origin = origin;
  return save_locked(config);
}

// No lock: saves replace the file whole, so a read sees the old text or the new one.
std::optional<std::string> ConfigStore::stored_dashboard_origin() {
  const auto path = path_();
  if (!path) return std::nullopt;
  auto stored = load_yaml(*path, default_dashboard_origin_);
  if (!stored) return std::nullopt;
  return std::move(stored->dashboard_origin);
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
  std::lock_guard lock(state_mutex_);
  last_saved_ = config;
  return {};
}

}  // namespace tessaline::config
