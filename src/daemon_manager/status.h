// What the dashboard sees of the daemon, keeping its backend URL in step, and showing its
// log folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_manager/agent_history.h"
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
  // What the agent is doing, after the installation's members.
  AgentLiveStatus agent;

  Json to_json() const;  // members in declaration order
  bool operator==(const DaemonStatus&) const = default;
};

// Fails only without a home folder; every other problem is a false or null member. Runs the
// executable ("version", a few seconds at most) and `launchctl print`: call it from a worker.
// What launchd shows is recorded in `history`, which tells crash loops and pid appearances
// apart; the overload without one looks as if for the first time.
Result<DaemonStatus> check_daemon_status(const Host& host, AgentHistory& history);
Result<DaemonStatus> check_daemon_status(const Host& host);

// The running version of a newly seen pid: asked once per pid (bounded like the installer's
// version query), or taken from `fresh`, the installed executable's answer of this same look.
void record_running_version(const Host& host, AgentHistory& history, AgentLiveStatus& live,
                            const std::filesystem::path& binary, const std::optional<std::string>& fresh);

// Rewrites agentd.json with `backend_url` (daemon_id first) and restarts the daemon, unless
// the URL is already the stored one. Members the file had besides the two are dropped.
Result<void> sync_backend_url(const Host& host, std::string_view backend_url);

// Shows ~/Library/Logs/Tessaline with the system's opener, creating the folder first when it is
// missing (0700, as the installer makes it; missing parents too). Errors: "HOME is not set",
// the I/O error text when the folder cannot be created, or the opener's failure to start; what
// the opener does once started is its own business.
Result<void> open_daemon_logs(const Host& host);

}  // namespace tessaline::daemon_manager
