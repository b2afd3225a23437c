/*
 * Writes and checks the daemon's pairing. store_daemon_pairing writes agentd.json, then the token,
 * then the LaunchAgent definition, and then registers the job, stopping at the first failure.
 * has_valid_pairing reads agentd.json back and asks keychain_token_present whether its daemon_id
 * has a token. Both token paths use the token-file override when token_file_path gives one, and
 * the credential store otherwise, so a token is looked for where it was written.
 */
#include "daemon_manager/pairing.h"

#include <sys/stat.h>

#include <cerrno>

#include "daemon_manager/agentd_config.h"
#include "daemon_manager/launch_agent.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/paths.h"
#include "support/files.h"
#include "support/log.h"

namespace tessaline::daemon_manager {

Result<void> store_daemon_pairing(const Host& host, std::string_view backend_url, std::string_view daemon_id,
                                  std::string_view token) {
  const Environment env = host.env();
  const AgentdConfig config{std::string(daemon_id), std::string(backend_url)};
  auto path = daemon_paths::agentd_config_path(env);
  if (!path) return Err(path.error());
  auto text = serialize_agentd_config(config, MemberOrder::key_order);
  if (!text) return Err(text.error());
  if (auto written = atomic_replace(*path, byte_view(*text), kAgentdConfigMode); !written) return Err(written.error());

  if (const auto token_file = token_file_path(env)) {
    // Created 0600 from the first byte and replaced whole, so the file is never readable by
    // others nor ever holds half a token.
    if (auto written = atomic_replace(*token_file, byte_view(token), 0600); !written) {
      return Err("write token file: " + written.error());
    }
  } else if (auto stored = host.credentials.store(kCredentialService, daemon_id, token); !stored) {
    log::warn(log::target::daemon_manager, "storing the daemon token failed: {}", stored.error());
    return Err(std::string("failed to store daemon token in Keychain"));
  }

  // The definition is written only after the configuration and token are in place, and
  // write_launchd_plist's value goes to register_launch_agent unchanged.
  auto unchanged = write_launchd_plist(env);
  if (!unchanged) return Err(unchanged.error());
  return register_launch_agent(host, *unchanged);
}

bool keychain_token_present(const Host& host, std::string_view daemon_id) {
  if (const auto token_file = token_file_path(host.env())) {
    struct stat info {};
    // A missing file, any stat failure or an empty file all count as no token.
    return ::stat(token_file->c_str(), &info) == 0 && info.st_size > 0;
  }
  return host.credentials.contains(kCredentialService, daemon_id);
}

bool has_valid_pairing(const Host& host) {
  auto path = daemon_paths::agentd_config_path(host.env());
  if (!path) return false;
  auto config = read_agentd_config(*path);
  return config && keychain_token_present(host, config->daemon_id);
}

}  // namespace tessaline::daemon_manager
