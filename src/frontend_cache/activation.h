// Activating a pending bundle, deciding which bundle (if any) is served, pruning what can no
// longer be served, and the cache's state for the dashboard.
//
// No lock protects the files: a request that comes in the instant a record is replaced may
// get the built-in dashboard for that one request. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_cache/records.h"
#include "platform/app.h"
#include "support/json_fwd.h"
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

// resolve_active for the scheme's requests, with the answer kept for as long as CURRENT.json
// is the same file: one stat per call compares its device, inode, size and modification time
// (a record is always replaced by a new file), so an activation is served, and a pruned cache
// (its root deleted) dropped, from the next call on. What it saves is reading and decoding the
// record and looking for index.html on every request. index.html is looked for when the record
// changes: the one way to lose it under an unchanged record is deleting it by hand, and such a
// bundle is then still served (what it has left, the built-in files behind it) until the record
// changes or the application restarts. Any thread.
class ActiveBundleCache {
 public:
  std::optional<ActiveFrontend> resolve(const std::filesystem::path& root, std::string_view app_version);

 private:
  struct Key {
    std::filesystem::path root;
    std::string app_version;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modified_s;
    std::int64_t modified_ns;
  };
  std::mutex mutex_;
  std::optional<Key> key_;
  std::optional<ActiveFrontend> value_;
};

// PENDING.json made CURRENT.json when it is compatible and complete (else dropped). Gives the
// activated version, nothing, or an error text.
Result<std::optional<std::string>> activate_pending(const platform::App& app);
// The same, then, when a bundle resolves, every directory in versions but the active one
// removed. Files and symbolic links there stay, and what cannot be listed or removed is left
// for the next start: the prune's own failures never reach the result, and it never throws.
// The directories named in `also_keep` stay too (the last bundle that proved to work, which a
// rollback goes back to).
Result<std::optional<std::string>> activate_pending_at_startup(const platform::App& app,
                                                               const std::vector<std::string>& also_keep = {});

// Deletes the whole cache when its current bundle is older than the application. Does nothing
// while an update check holds `in_flight`, and holds it itself while it runs, so that no check
// works in a cache being deleted.
Result<void> prune_stale_cache(const platform::App& app, std::atomic<bool>& in_flight);

// The object of get_frontend_info, keys sorted: the "cache" shape when a bundle resolves,
// else the "bundled" one.
Json frontend_info(const platform::App& app);

}  // namespace tessaline::frontend_cache
