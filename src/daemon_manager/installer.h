// Installing or updating the agent daemon from a URL the dashboard gives: download with
// progress straight into the daemon's folder, verify the SHA-256, put the executable in place
// in one step, write the LaunchAgent definition, have launchd load or restart the daemon, and
// answer with the new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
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

// The bounds of one install. The URL comes from the page, so what it may write to the disk is
// capped.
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
// The answer is the installed executable's version text, empty when it gives none.
//
// The order of the work: the daemon's bin, log and LaunchAgents folders are created (each
// folder made here 0700, existing ones left as they are), and the two log files the job's
// output goes to are created 0600 (or narrowed to 0600) before the job can first start; the bin
// folder is locked (as install_executable locks it); the body is written as it arrives to
// "tessaline-agentd.download" in that folder and hashed on the way, never held in memory;
// the digest is checked; the file is synced, made 0755 and renamed over the executable, and
// only then is the lock released. Two installs, in this process or another, therefore run
// one after the other. A failure after the temporary file was created (a refused status, a
// broken connection, a write error, a digest mismatch, a cancellation) removes it and leaves
// the installed executable as it was.
//
// `progress` is called on the calling thread, in this order: "downloading" with 0 bytes and no
// total first; "downloading" as the body arrives, paced by a ProgressThrottle on host.clock;
// the last "downloading" event with the whole body's count; then "verified" (the digest
// matched; the file is not in place yet), "installed_binary" and "done". Counting the stage
// events, no second holds more than ProgressThrottle::kPerSecond events.
//
// `stop` is honoured while downloading only: while waiting for the folder's lock and until
// the body's last byte. A stop then ends the install with "download failed: cancelled", no
// temporary file left, the lock released and nothing else changed, so the next install runs
// as usual. Once the whole body has arrived the install ignores `stop`: it checks the digest,
// renames the file into place and finishes its launchctl steps, because a daemon left between
// them (booted out but not bootstrapped again) would be worse than a late cancellation.
Result<std::string> install_or_update_daemon(const Host& host, const InstallRequest& request,
                                             const ProgressSink& progress, const InstallBounds& bounds = {},
                                             std::stop_token stop = {});

// Puts `bytes` in place as the executable `binary` (mode 0755), a file of the folder `bin_dir`:
// written whole and synced under "tessaline-agentd.download", then renamed over the old one
// with the ending every replaced file shares (finish_replacement), so that the
// executable is always the old or the new file, whole, whatever moment a crash comes at.
// Installs are serialised by an exclusive lock on `bin_dir`, held from the write through the
// rename: two installs at once cannot rename each other's half-written file into place. A
// failure removes the temporary file (a crash leaves it, and the next install overwrites it).
Result<void> install_executable(const std::filesystem::path& bin_dir, const std::filesystem::path& binary,
                                ByteView bytes);

// `binary version`, captured, within `limit`: its standard output trimmed, or nothing when it
// cannot be started, fails, or takes longer (an executable that hangs must not hold its caller).
std::optional<std::string> query_daemon_version(const Host& host, const std::filesystem::path& binary,
                                                std::chrono::milliseconds limit);

}  // namespace tessaline::daemon_manager
