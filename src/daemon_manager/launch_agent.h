// The daemon's LaunchAgent definition: a property list rendered from a fixed template and
// written to the user's LaunchAgents folder only when its content changes.
#pragma once

#include <string>

#include "support/process.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

// The definition for this environment: executable, log folder, search path, label, HOME and,
// with the token-file override, the token file's path. Values are XML-escaped as they go in.
// Fails only without a home folder.
Result<std::string> render_launchd_plist(const Environment& env);

// Writes the rendered definition to plist_path unless the file already holds exactly that
// text, and gives whether it did (true: unchanged, nothing written). An unreadable existing
// file is rewritten. The file is replaced whole (a crash leaves the old or the new
// definition), keeping its permission bits; the LaunchAgents folder is not created here.
Result<bool> write_launchd_plist(const Environment& env);

}  // namespace tessaline::daemon_manager
