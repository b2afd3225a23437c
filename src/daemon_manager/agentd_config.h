// agentd.json, the daemon's configuration: which daemon it is and where its backend is.
// The daemon reads it; pairing and the backend sync write it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/result.h"

namespace tessaline::daemon_manager {

// agentd.json names the daemon and its account's backend: for its owner's eyes only, however
// an earlier version left it.
inline constexpr mode_t kAgentdConfigMode = 0600;

struct AgentdConfig {
  std::string daemon_id;
  std::string backend_url;

  bool operator==(const AgentdConfig&) const = default;
};

// A JSON object with both members as strings, each given once; other members are ignored
// (and never kept in memory); white space may follow the object, nothing else. A leading
// byte-order mark is refused, as JSON has none ("a byte-order mark is not JSON"). The error
// text says what was wrong, e.g. "missing member \"daemon_id\"".
Result<AgentdConfig> parse_agentd_config(std::string_view text);

// Reads agentd.json at `path` (UTF-8 text, then parse_agentd_config); the error is the
// system's text, "stream did not contain valid UTF-8", or the reader's. `limit` bounds the read.
Result<AgentdConfig> read_agentd_config(const std::filesystem::path& path,
                                        std::optional<std::size_t> limit = std::nullopt);

// Two-space indentation, one member per line, no line feed after the closing brace. Pairing
// writes the members in key order (backend_url first); the backend sync writes daemon_id
// first. Fails on text that is not UTF-8.
enum class MemberOrder { key_order, declaration_order };
Result<std::string> serialize_agentd_config(const AgentdConfig& config, MemberOrder order);

}  // namespace tessaline::daemon_manager
