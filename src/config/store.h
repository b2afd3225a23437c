// The process's desktop configuration: desktop.yaml read once into the resolved configuration,
// and every later save of the file.
//
// resolved() is fixed for the life of the store (a changed origin applies at the next start).
// Saves keep each other's entries: the store remembers what it last wrote and each save
// changes one entry of that, under one lock, so a window save after set_dashboard_origin keeps
// the new origin in the file, and the other way round. The file is replaced whole through
// atomic_replace (a crash mid-save leaves the old file), its permission bits kept, and a
// symbolic link at its place stays a link.
//
// Threads: every method may be called from any thread. The first call of resolved() (or of
// any save) initialises the store; callers that arrive meanwhile wait for it, and it runs once.
// That first call can block for several seconds when it has to probe the origins, and saves
// wait for each other's disk work: the application calls both from workers only. ready() waits
// for nothing, and latest_window() only for the file's first read.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "config/desktop_config.h"
#include "support/result.h"

namespace tessaline::config {

class ConfigStore {
 public:
  // Where the file is (or why there is none: its error text is every save's answer).
  using PathSource = std::function<Result<std::filesystem::path>()>;
  // The configuration to use when the file gives none (in the application: probing the
  // built-in origins). Called at most once, and must not call back into the store.
  using Fallback = std::function<DesktopConfig()>;

  ConfigStore(PathSource path, std::string default_dashboard_origin, Fallback fallback);

  // A copy of the configuration resolved at first use.
  DesktopConfig resolved();

  // Reads the settings file unless that has been done (a worker at start, so that the window's
  // placement finds it read).
  void load();

  // Whether resolved() answers at once: the settings file has been read and gave a
  // configuration, or the probing is over. Never reads or waits itself.
  bool ready();

  // The window geometry of the last successful save in this run, else the file's. Never waits
  // for the probing (a configuration that comes from it has no window).
  std::optional<WindowGeometry> latest_window();

  // Writes `config` whole (creating ~/.tessaline if needed). Errors, as texts: the path
  // source's own ("HOME is not set"), the system's text when the folder cannot be made,
  // atomic_replace's ("create a temporary file in <folder>: Permission denied (os error 13)"),
  // or write_desktop_yaml's; the file and the store are then unchanged.
  Result<void> save(const DesktopConfig& config);
  // The last saved configuration (else the resolved one) with `window` replaced, saved.
  Result<void> save_window_geometry(const WindowGeometry& window);
  // The same with `dashboard_origin` replaced, the text unchanged.
  Result<void> save_dashboard_origin(const std::string& origin);

  // The dashboard origin that the settings file names now, read afresh: a save of this run or
  // an edit by hand shows, unlike in resolved(). A file without the key names the default, as
  // the next start would read it; nothing when the file is missing, unreadable or invalid (the
  // next start probes). Reads the disk: workers only.
  std::optional<std::string> stored_dashboard_origin();
  // The origin a file without dashboard_origin stands for: the primary default. Any thread.
  const std::string& default_dashboard_origin() const { return default_dashboard_origin_; }

 private:
  const std::optional<DesktopConfig>& read_file_once();
  const DesktopConfig& resolve_once();
  Result<void> save_locked(const DesktopConfig& config);
  DesktopConfig last_saved_or(const DesktopConfig& resolved);

  PathSource path_;
  std::string default_dashboard_origin_;
  Fallback fallback_;
  std::once_flag file_once_;
  std::optional<DesktopConfig> from_file_;
  std::atomic<bool> file_read_{false};  // from_file_ is final
  std::once_flag once_;
  std::optional<DesktopConfig> resolved_;
  std::atomic<bool> resolved_ready_{false};
  std::mutex save_mutex_;   // held through each write, so saves land one after another
  std::mutex state_mutex_;  // held only to copy last_saved_: readers never wait for a disk
  std::optional<DesktopConfig> last_saved_;
};

}  // namespace tessaline::config
