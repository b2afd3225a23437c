// What the dashboard sees of the daemon, keeping its backend URL in step, and showing its
// log folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon_manager/host.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

struct DaemonStatus {
  bool installed = false;
  std::optional<std::string> version;
  bool paired = false;
  std::optional<std::string> daemon_id;
  bool launch_agent_loaded = false;

  Json to_json() const;  // members in declaration order
  bool operator==(const DaemonStatus&) const = default;
};

// Fails only without a home folder; every other problem is a false or null member. Runs the
// executable ("version", a few seconds at most) and `launchctl print`: call it from a worker.
Result<DaemonStatus> check_daemon_status(const Host& host);

// Rewrites agentd.json with `backend_url` (daemon_id first) and restarts the daemon, unless
// the URL is already the stored one. Members the file had besides the two are dropped.
Result<void> sync_backend_url(const Host& host, std::string_view backend_url);

// Shows ~/Library/Logs/Tessaline with the system's opener, creating the folder first when it is
// missing (0700, as the installer makes it; missing parents too). Errors: "HOME is not set",
// the I/O error text when the folder cannot be created, or the opener's failure to start; what
// the opener does once started is its own business.
Result<void> open_daemon_logs(const Host& host);

}  // namespace tessaline::daemon_manager
