// Login items as XDG autostart entries. A session starts each "<name>.desktop" found in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) or, failing that, in the first
// folder of $XDG_CONFIG_DIRS (default /etc/xdg) + "/autostart" that has it: the user's file
// of a name hides the system's. An entry does not start when it says Hidden=true or
// X-GNOME-Autostart-enabled=false, has no Exec, or is not a desktop entry at all.
//
// Only the user's file of each of our names is ever written or deleted; the system's entries
// (the package's loader in /etc/xdg/autostart) are read, never changed: to turn one of them
// off the user's file says Hidden=true over it, and turning it back on deletes that file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_items.h"
#include "support/process.h"
#include "support/result.h"

namespace tessaline::platform {

struct AutostartPlaces {
  std::filesystem::path user_dir;                  // written and deleted in
  std::vector<std::filesystem::path> system_dirs;  // only read, most important first

  // From XDG_CONFIG_HOME, HOME and XDG_CONFIG_DIRS as the base-directory rules read them
  // (relative paths are ignored); "HOME is not set" when neither names the user's folder.
  static Result<AutostartPlaces> from(const Environment& env);
};

struct AutostartEntry {
  std::string file_name;  // "tessaline-launch-agents.desktop"
  std::string name;       // Name= of what the user's file says
  // The whole entry written when the item is turned on and no system entry starts it; empty:
  // it cannot be turned on without one (the error says so).
  std::string enabled_copy;
  std::string missing_reason;  // why enabled_copy is empty
};

// Whether the desktop entry `contents` starts its program at login (see above).
bool autostart_entry_starts(std::string_view contents);

// `argument` as one argument of an Exec key's value: quoted, with the characters the Desktop
// Entry rules reserve escaped inside the quotes, then escaped again as a string value, and
// a percent sign doubled so that it is never read as a field code.
std::string exec_argument(std::string_view argument);

// The entries' contents as this application writes them.
std::string app_autostart_entry(std::string_view product, std::string_view icon, const std::filesystem::path& program);
std::string agent_loader_entry(std::string_view product, const std::filesystem::path& launchctl);

// Whether `entry` starts at login in `places`; the error names a file that exists and cannot
// be read.
Result<bool> autostart_enabled(const AutostartPlaces& places, const AutostartEntry& entry);
// Turns `entry` on or off in `places` by writing (atomically) or deleting the user's file.
Result<void> set_autostart(const AutostartPlaces& places, const AutostartEntry& entry, bool enabled);

// LoginItems over autostart entries, with the places read from `environment` at each call.
std::shared_ptr<LoginItems> xdg_login_items(AutostartEntry app, AutostartEntry agent,
                                            std::function<Environment()> environment);

}  // namespace tessaline::platform
