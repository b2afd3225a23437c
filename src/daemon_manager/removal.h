// Taking the agent off the machine: the opposite of an install and a pairing together.
#pragma once

#include "daemon_manager/host.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

struct RemovalRequest {
  // The log folder (~/Library/Logs/Tessaline) stays unless this is false: what the agent wrote
  // is often what a user needs after it has gone.
  bool keep_logs = true;
};

// Stops the agent and unloads its job (`launchctl bootout`, waiting until launchd no longer
// has it), then deletes, in this order: the LaunchAgent definition, the executable with what
// an install leaves beside it (the previous executable, a partial download and its record),
// the token (the credential store's items of the daemon's service, or, with the token-file
// override, that file alone), agentd.json, and, unless kept, the log folder. The folders the
// files were in go too when nothing else is left in them; ~/Library/LaunchAgents, which other
// agents share, stays.
//
// Idempotent: anything already gone counts as done, so a removal that failed half way can be
// asked for again. It stops at the first step that fails and answers
//   "<step> failed: <why>" + "; done before it: <steps>" + "; left as it was: <steps>"
// so the caller learns exactly what is left; nothing done is undone. Blocks on launchctl and
// the credential store: call it from a worker, one daemon command at a time.
Result<void> remove_daemon(const Host& host, const RemovalRequest& request);

}  // namespace tessaline::daemon_manager
