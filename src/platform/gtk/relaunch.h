// Restart: replace this process by a fresh run of the same program, in place (same pid), so
// whatever waits for the process keeps waiting for the new one.
#pragma once

#include <filesystem>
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

// execv(program, argv) without WEBKIT_INSPECTOR_SERVER in the environment; `program` is the
// installed executable (see platform/executable.h: relaunch_program), so that a restart after an
// update runs the new file. When that exec fails, the running image (/proc/self/exe) is started
// instead: a restart into the old version beats none. Returns only when both fail, with the
// reason.
Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace tessaline::platform::gtk
