// Restart: replace this process by a fresh run of the same program, in place (same pid), so
// whatever waits for the process keeps waiting for the new one.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace tessaline::platform::gtk {

// This process's command line, as the kernel kept it (/proc/self/cmdline).
std::vector<std::string> own_command_line();

// Gives up the session-bus name `identifier` (the single-instance name), so the relaunched
// process becomes the running instance instead of handing off to this one. Does nothing
// when the name is not ours.
void release_bus_name(const std::string& identifier);

// execv("/proc/self/exe", argv) without WEBKIT_INSPECTOR_SERVER in the environment. Returns
// only on failure, with the reason.
Result<void> relaunch(const std::vector<std::string>& argv);

}  // namespace tessaline::platform::gtk
