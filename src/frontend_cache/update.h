// One complete update check: what is served, the manifest, the download, the staging and the
// "frontend-update-ready" event; and the maintenance run after each start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/app.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

// True while a check runs (and while prune_stale_cache deletes the cache).
extern std::atomic<bool> UPDATE_IN_FLIGHT;

struct UpdateSettings {
  std::string manifest_url;  // the release server's frontend-latest.json
  Clock* clock = nullptr;    // null: the system clock
  // Told of each bundle that a check staged, right after "frontend-update-ready" went to the
  // pages, on the check's own thread; null: nobody else is told.
  std::function<void(const platform::App&, const std::string& version)> on_staged = nullptr;
  // Base64 of the minisign public key file that signs manifests (the updater's key), and
  // whether an unsigned manifest is refused from the first check (see manifest_signature.h).
  std::string public_key;
  bool require_signed_manifest = false;
};

// How a job of the cache ended: its result, and whether it ended early because it threw (a
// fault of the job itself, which a caller reports apart from the job's own error texts; the
// result then holds the exception's text, already logged).
struct JobEnd {
  Result<std::optional<std::string>> result = std::optional<std::string>();
  bool faulted = false;
  // Nothing was checked: another check held the flag. The result is then nothing.
  bool busy = false;
};

// Gives the newly staged version, nothing (no update, or another check already runs), or an
// error text, with `faulted` set when the check threw. `in_flight` is claimed for the whole
// check and released on every path, a throw included. `stop` (absent: the application's,
// app.stop_token(); a caller that gives its own makes the application's stop part of it) ends
// the manifest's and the archive's requests at once, with their "cancelled" errors; a check
// stopped before its staging stages nothing and gives "cancelled". Blocks; never on the UI thread.
JobEnd run_check(const platform::App& app, const UpdateSettings& settings,
                 std::atomic<bool>& in_flight = UPDATE_IN_FLIGHT, std::optional<std::stop_token> stop = std::nullopt);

// run_check's result alone, where a fault is reported like any error (the background check).
Result<std::optional<std::string>> check_and_apply(const platform::App& app, const UpdateSettings& settings,
                                                   std::atomic<bool>& in_flight = UPDATE_IN_FLIGHT);

// The maintenance after each start: prunes on a waiting worker, then, `delay` later (15 s in the
// application), runs one check there; logs failures on app_lib. Returns at once. The timer
// holds the application weakly: a quit before it fires runs no check.
void start_maintenance(const platform::AppHandle& app, const UpdateSettings& settings,
                       std::chrono::milliseconds delay);

}  // namespace tessaline::frontend_cache
