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
  // The whole download, every resumption included.
  std::chrono::milliseconds total{std::chrono::seconds(180)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // An executable that hangs when asked for its version must not hold the install forever;
  // after this long its answer counts as no version. It is also how long a newly started
  // executable has to answer before the previous one is put back.
  std::chrono::milliseconds version_query{std::chrono::seconds(5)};
  // How often a body cut by the network is asked for again (from where it broke, or from the
  // start when the server gave no validator) within `total`, and the wait before each.
  int resumes = 3;
  std::chrono::milliseconds resume_pause{std::chrono::seconds(1)};
};

// The client options an install uses (exposed so that tests can see the bounds it hands on).
http::ClientOptions install_client_options(const InstallBounds& bounds);

// Blocks its thread for the whole download and the launchctl steps: call it from a worker.
// The answer is the installed executable's version text.
//
// The order of the work: the daemon's bin, log and LaunchAgents folders are created (each
// folder made here 0700, existing ones left as they are), and the two log files the job's
// output goes to are created 0600 (or narrowed to 0600) before the job can first start; the bin
// folder is locked (as install_executable locks it) for the rest of the call, so two installs,
// in this process or another, run one after the other; the body is written as it arrives to
// "tessaline-agentd.download" in that folder and hashed on the way, never held in memory; the
// digest of the whole file is checked; the file is synced, made 0755 and renamed over the
// executable, the one it replaces kept as "tessaline-agentd.previous" until the new one proved
// itself.
//
// Resuming: beside a download whose server named a strong ETag or a Last-Modified date,
// "tessaline-agentd.download.json" records the URL, that validator and the whole size. A body
// cut by the network is asked for again from where it broke (Range, with the validator as
// If-Range), up to bounds.resumes times within bounds.total; a call for the same URL finds
// the file a cancelled, failed or crashed call left and resumes it the same way. Only a 206
// whose Content-Range starts where the file ends and spans the whole recorded size, carrying
// the same validator, is appended; a 200 replaces what was there, and any other answer to a
// range (416, a 206 that does not fit) starts over with a plain request. Without a validator a
// cut body is fetched again from the start. Either way the digest covers the whole file.
//
// The trial: unless the job is left running (deferRestart, unchanged definition, loaded), the
// new executable must answer `version` (exit 0) within bounds.version_query once launchd has
// (re)started the job. If it does not, or launchd could not start it, the previous executable
// is put back and the job started again, and the call fails with "kept the previous agent: the
// new one did not start: <why>"; a first install has nothing to put back and fails with "the
// new agent did not start: <why>", the new executable left in place.
//
// Failures before the rename leave the installed executable as it was. The temporary file is
// removed, except after a cancellation or a broken connection when its record allows the next
// call to resume it.
//
// `progress` is called on the calling thread, in this order: "downloading" with 0 bytes and no
// total first; "downloading" as the body arrives, paced by a ProgressThrottle on host.clock;
// the last "downloading" event with the whole body's count; then "verified" (the digest
// matched; the file is not in place yet), "installed_binary" and "done" (the new executable
// proved itself). The counts are of the whole file, a resumed part included, and the total is
// the whole file's size when the server said it (null otherwise). Counting the stage events,
// no second holds more than ProgressThrottle::kPerSecond events.
//
// `stop` is honoured until the rename: while waiting for the folder's lock, downloading,
// re-reading a kept part, verifying. A stop then ends the install with "cancelled", the lock
// released and the executable untouched; a resumable part stays for the next call. Once the
// file is renamed into place the install ignores `stop` and finishes its launchctl steps and
// trial, because a daemon left between them would be worse than a late cancellation.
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
