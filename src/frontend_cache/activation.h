// Activating a pending bundle, deciding which bundle (if any) is served, pruning what can no
// longer be served, and the cache's state for the dashboard.
//
// No lock protects the files: a request that comes in the instant a record is replaced may
// get the built-in dashboard for that one request. Any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frontend_cache/records.h"
#include "platform/app.h"
#include "support/json.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

struct ActiveFrontend {
  std::string version;
  std::filesystem::path dir;  // holds index.html
  std::optional<std::string> source_commit;
  std::optional<std::string> sha256;
  std::optional<std::string> generated_at;
};

bool pending_compatible(const ActiveVersion& pending, std::string_view app_version);

// The bundle to serve, read afresh on every call, or nothing (serve the built-in dashboard).
std::optional<ActiveFrontend> resolve_active(const std::filesystem::path& root, std::string_view app_version);

// PENDING.json made CURRENT.json when it is compatible and complete (else dropped). Gives the
// activated version, nothing, or an error text.
Result<std::optional<std::string>> activate_pending(const platform::App& app);
// The same, then every version directory but the active one removed.
Result<std::optional<std::string>> activate_pending_at_startup(const platform::App& app);

// Deletes the whole cache when its current bundle is older than the application. Does nothing
// while an update check holds `in_flight`, and holds it itself while it runs, so that no check
// works in a cache being deleted.
Result<void> prune_stale_cache(const platform::App& app, std::atomic<bool>& in_flight);

// The object of get_frontend_info, keys sorted: the "cache" shape when a bundle resolves,
// else the "bundled" one.
Json frontend_info(const platform::App& app);

}  // namespace tessaline::frontend_cache
