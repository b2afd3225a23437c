#include "daemon_manager/status.h"

#include <sys/stat.h>

#include "daemon_manager/agentd_config.h"
#include "daemon_manager/installer.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

Result<AgentdConfig> read_config(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return Err(text.error().text());
  if (!utf8::valid(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return parse_agentd_config(*text);
}

}  // namespace

Json DaemonStatus::to_json() const {
  Json json = Json::object();
  json["installed"] = installed;
  json["version"] = version ? Json(*version) : Json(nullptr);
  json["paired"] = paired;
  json["daemon_id"] = daemon_id ? Json(*daemon_id) : Json(nullptr);
  json["launch_agent_loaded"] = launch_agent_loaded;
  return json;
}

Result<DaemonStatus> check_daemon_status(const Host& host) {
  const Environment env = host.env();
  auto bin = daemon_paths::bin_dir(env);
  if (!bin) return Err(bin.error());
  const auto binary = *bin / daemon_paths::kExecutableName;

  DaemonStatus status;
  struct stat info {};
  status.installed = ::stat(binary.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (status.installed) {
    // The query's own reading gives the empty text for every failure; here that is null.
    auto ran = host.runner.run_captured(ProcessCall{
        .argv = {binary.native(), "version"}, .environment = env, .timeout = InstallBounds{}.version_query});
    if (ran && ran->status.success()) {
      const std::string out(reinterpret_cast<const char*>(ran->out.data()), ran->out.size());
      status.version = std::string(utf8::trim_white_space(utf8::lossy(out)));
    }
  }

  auto path = daemon_paths::agentd_config_path(env);
  if (!path) return Err(path.error());
  if (auto config = read_config(*path)) {
    status.daemon_id = config->daemon_id;
    status.paired = keychain_token_present(host, config->daemon_id);
  }
  status.launch_agent_loaded = launch_agent_loaded(host);
  return status;
}

Result<void> sync_backend_url(const Host& host, std::string_view backend_url) {
  const Environment env = host.env();
  auto path = daemon_paths::agentd_config_path(env);
  if (!path) return Err(path.error());
  auto config = read_config(*path);
  if (!config) return Err(config.error());
  if (config->backend_url == backend_url) return {};
  config->backend_url = std::string(backend_url);
  auto text = serialize_agentd_config(*config, MemberOrder::declaration_order);
  if (!text) return Err(text.error());
  if (auto written = atomic_replace(*path, byte_view(*text)); !written) return Err(written.error());
  return restart_daemon(host);
}

Result<void> open_daemon_logs(const Host& host) {
  auto logs = daemon_paths::log_dir(host.env());
  if (!logs) return Err(logs.error());
  return host.opener.open(logs->native());
}

}  // namespace tessaline::daemon_manager
