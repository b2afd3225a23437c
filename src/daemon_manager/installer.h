// Installing or updating the agent daemon from a URL the dashboard gives: download with
// progress, verify the SHA-256, put the executable in place in one step, write the LaunchAgent
// definition, have launchd load or restart the daemon, and answer with the new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_manager/host.h"
#include "support/bytes.h"
#include "support/http_client.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

struct InstallRequest {
  std::string download_url;
  std::string sha256;  // hex, compared without regard to case, otherwise as given
  bool defer_restart = false;
};

// The payload of "daemon-install-progress".
struct InstallProgress {
  std::string_view stage;  // "downloading", "verified", "installed_binary", "done"
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;

  Json to_json() const;
};
using ProgressSink = std::function<void(const InstallProgress&)>;

// The bounds of one install. The download is held in memory until it is verified, and its URL
// comes from the page, so it is capped.
struct InstallBounds {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(180)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // An executable that hangs when asked for its version must not hold the install forever;
  // after this long its answer counts as no version.
  std::chrono::milliseconds version_query{std::chrono::seconds(5)};
};

// The client options an install uses (exposed so that tests can see the bounds it hands on).
http::ClientOptions install_client_options(const InstallBounds& bounds);

// Blocks its thread for the whole download and the launchctl steps: call it from a worker.
// `progress` is called on that thread, once per received piece of the body. The answer is the
// installed executable's version text, empty when it gives none.
Result<std::string> install_or_update_daemon(const Host& host, const InstallRequest& request,
                                             const ProgressSink& progress, const InstallBounds& bounds = {});

// Puts `bytes` in place as the executable `binary` (mode 0755) inside `bin_dir`: written whole
// and synced under "tessaline-agentd.download", then renamed over the old one, so that the
// executable is always the old or the new file, whole, whatever moment a crash comes at.
// Installs are serialised by an exclusive lock on `bin_dir`, held from the write through the
// rename: two installs at once cannot rename each other's half-written file into place.
Result<void> install_executable(const std::filesystem::path& bin_dir, const std::filesystem::path& binary,
                                ByteView bytes);

// `binary version`, captured, within `limit`: its standard output trimmed, or nothing when it
// cannot be started, fails, or takes longer (an executable that hangs must not hold its caller).
std::optional<std::string> query_daemon_version(const Host& host, const std::filesystem::path& binary,
                                                std::chrono::milliseconds limit);

}  // namespace tessaline::daemon_manager
