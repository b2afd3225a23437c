// Reading agentd.json from disk; apart from agentd_config.cpp, which the fuzz target compiles on
// its own without the file helpers.
#include "daemon_manager/agentd_config.h"

#include "support/files.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {

Result<AgentdConfig> read_agentd_config(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  auto text = read_file_text(path, limit);
  if (!text) return Err(text.error().text());
  if (!utf8::valid(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return parse_agentd_config(*text);
}

}  // namespace tessaline::daemon_manager
