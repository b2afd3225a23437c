// What starts when the user logs in: the application itself, and the loader of the user's
// LaunchAgents, which is what brings the agent up at login. The product's own system keeps
// such switches as login items; this build keeps them as XDG autostart entries
// (linux/xdg_autostart.h).
#pragma once

#include <memory>
#include <string_view>

#include "platform/app.h"
#include "support/result.h"

namespace tessaline::platform {

enum class LoginItem { app, agent };

// Names used by the commands: "app", "agent".
inline std::string_view login_item_name(LoginItem item) { return item == LoginItem::app ? "app" : "agent"; }

class LoginItems {
 public:
  virtual ~LoginItems() = default;

  // Whether `item` starts at the next login, read from the files now, so an entry the user
  // edited or removed by hand reads as it is. The error names a file that could not be read.
  // Any thread but the UI thread: it reads files.
  virtual Result<bool> enabled(LoginItem item) const = 0;
  // Makes `item` start at login, or not. Reversible: turning it back restores what the system
  // provides. The error names the file that could not be written or removed; what was on disk
  // before stays. Any thread but the UI thread; one change at a time.
  virtual Result<void> set_enabled(LoginItem item, bool enabled) = 0;
};

// The user's login items for the running application `info` (its installed program and the
// loader installed beside it).
std::shared_ptr<LoginItems> system_login_items(const AppInfo& info);

}  // namespace tessaline::platform
