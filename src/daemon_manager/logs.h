// The last lines of the agent's standard output and error files (agentd.out.log and
// agentd.err.log in ~/Library/Logs/Tessaline), for the window. Only the end of each file is
// read, whatever its size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon_manager/host.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

inline constexpr int kDefaultLogLines = 200;
inline constexpr int kMaxLogLines = 1000;
// At most this much of a file's end is read: lines longer than that on average give fewer
// lines than asked for, and a single longer line gives its last part only.
inline constexpr std::uint64_t kMaxLogTailBytes = 4 * 1024 * 1024;

struct LogTail {
  std::string path;
  std::optional<std::int64_t> modified_at;  // ms since the epoch; nothing when missing
  std::vector<std::string> lines;           // oldest first, without their line feeds
  bool missing = false;

  Json to_json() const;  // {"path", "modified_at", "lines", "missing"}
};

struct DaemonLogs {
  LogTail out;
  LogTail err;

  Json to_json() const;  // {"stdout": LogTail, "stderr": LogTail}
};

// The last `count` lines (0..kMaxLogLines) of `file`: a line is what ends in a line feed, and
// text after the last line feed is a last line of its own; bytes are read as UTF-8, invalid
// sequences replaced. A missing file is `missing`, not an error; any other failure to open,
// inspect or read it is the error "cannot read <path>: <I/O error text>". Blocks on the disk.
Result<LogTail> read_log_tail(const std::filesystem::path& file, int count,
                              std::uint64_t max_bytes = kMaxLogTailBytes);

// Both files of the agent, `count` lines each. Errors: "HOME is not set", or read_log_tail's.
// Blocks on the disk: call it from a worker.
Result<DaemonLogs> read_daemon_logs(const Host& host, int count);

}  // namespace tessaline::daemon_manager
