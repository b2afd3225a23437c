/*
 * Builds the dashboard's view of the daemon and keeps agentd.json in step. check_daemon_status
 * stats the executable and asks its version, reads agentd.json and checks its daemon's token, then
 * hands the launchd reading to an AgentHistory, whose answer becomes the agent member.
 * record_running_version then adds the running version once per pid. sync_backend_url writes and
 * restarts only when the URL differs. open_daemon_logs creates and shows the log folder.
 */
#include "daemon_manager/status.h"

#include <sys/stat.h>

#include "daemon_manager/agentd_config.h"
#include "daemon_manager/installer.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/json.h"

namespace tessaline::daemon_manager {
Json DaemonStatus::to_json() const {
  Json json = Json::object();
  json["installed"] = installed;
  json["version"] = version ? Json(*version) : Json(nullptr);
  json["paired"] = paired;
  json["daemon_id"] = daemon_id ? Json(*daemon_id) : Json(nullptr);
  json["launch_agent_loaded"] = launch_agent_loaded;
  agent.append_to(json);
  return json;
}

void record_running_version(const Host& host, AgentHistory& history, AgentLiveStatus& live,
                            const std::filesystem::path& binary, const std::optional<std::string>& fresh) {
  // With no pid, or when claim_version_query refuses this one, running_version stays as observe
  // left it.
  if (!live.pid || !history.claim_version_query(*live.pid)) return;
  // Using the installed executable's answer from this same look saves running the binary twice.
  live.running_version = fresh ? fresh : query_daemon_version(host, binary, InstallBounds{}.version_query);
  history.set_running_version(*live.pid, live.running_version);
}

Result<DaemonStatus> check_daemon_status(const Host& host) {
  // A new history each call, so nothing seen before counts.
  AgentHistory first_look;
  return check_daemon_status(host, first_look);
}

Result<DaemonStatus> check_daemon_status(const Host& host, AgentHistory& history) {
  const Environment env = host.env();
  auto bin = daemon_paths::bin_dir(env);
  if (!bin) return Err(bin.error());
  const auto binary = *bin / daemon_paths::kExecutableName;

  DaemonStatus status;
  struct stat info {};
  // A folder or anything else that is not a regular file counts as not installed, and its version
  // is not asked.
  status.installed = ::stat(binary.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (status.installed) status.version = query_daemon_version(host, binary, InstallBounds{}.version_query);

  auto path = daemon_paths::agentd_config_path(env);
  if (!path) return Err(path.error());
  if (auto config = read_agentd_config(*path)) {
    status.daemon_id = config->daemon_id;
    status.paired = keychain_token_present(host, config->daemon_id);
  }
  const std::optional<JobReading> reading = read_launch_agent(host);
  // True whenever launchd gave a reading, whatever state that reading shows.
  status.launch_agent_loaded = reading.has_value();
  status.agent = history.observe(reading, host.clock);
  record_running_version(host, history, status.agent, binary, status.version);
  return status;
}

Result<void> sync_backend_url(const Host& host, std::string_view backend_url) {
  const Environment env = host.env();
  auto path = daemon_paths::agentd_config_path(env);
  if (!path) return Err(path.error());
  auto config = read_agentd_config(*path);
  if (!config) return Err(config.error());
  // An equal URL returns before any write or restart.
  if (config->backend_url == backend_url) return {};
  config->backend_url = std::string(backend_url);
  auto text = serialize_agentd_config(*config, MemberOrder::declaration_order);
  if (!text) return Err(text.error());
  if (auto written = atomic_replace(*path, byte_view(*text), kAgentdConfigMode); !written) return Err(written.error());
  return restart_daemon(host);
}

Result<void> open_daemon_logs(const Host& host) {
  auto logs = daemon_paths::log_dir(host.env());
  if (!logs) return Err(logs.error());
  // Before the first install there is no folder yet, and the opener would only show an error.
  if (auto created = create_private_folders(*logs); !created) return Err(created.error());
  return host.opener.open(logs->native());
}

}  // namespace tessaline::daemon_manager
