// get_login_items, set_login_item, remove_daemon and copy_diagnostics.
#pragma once

#include "bridge/bridge.h"
#include "shell/commands.h"

namespace tessaline {

// Adds the commands whose services are given: the login-item pair needs `login_items`,
// remove_daemon and copy_diagnostics the daemon host (copy_diagnostics answers that the
// clipboard is not available without `clipboard`).
void install_login_commands(bridge::Bridge& bridge, const ShellServices& services);

}  // namespace tessaline
