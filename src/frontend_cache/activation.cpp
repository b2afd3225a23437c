#include "frontend_cache/activation.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "frontend_cache/version.h"
#include "platform/os/file_time.h"
#include "support/json.h"
#include "support/log.h"
#include "support/utf8.h"

namespace tessaline::frontend_cache {
namespace {

namespace fs = std::filesystem;

bool index_present(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Clears the flag when the prune ends, however it ends.
class FlagClaim {
 public:
  explicit FlagClaim(std::atomic<bool>& flag) : flag_(flag), claimed_(!flag.exchange(true)) {}
  ~FlagClaim() {
    if (claimed_) flag_.store(false);
  }
  FlagClaim(const FlagClaim&) = delete;
  FlagClaim& operator=(const FlagClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::atomic<bool>& flag_;
  bool claimed_;
};

// Deletes every directory in `versions` but `keep`, ignoring every error. This runs inside the
// start-up step, so nothing here may throw: the listing uses the error-code forms only, and an
// entry or a listing that cannot be read ends nothing but its own part (a failed read of the
// listing ends it; what was not listed waits for the next start). Only directories go: a file
// or a symbolic link in `versions` is no bundle, and a link is not followed to what it names.
void prune_other_versions(const fs::path& versions, const std::string& keep,
                          const std::vector<std::string>& also_keep) {
  std::error_code ec;
  fs::directory_iterator entry(versions, ec);
  for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    std::error_code kind_error;
    const auto kind = entry->symlink_status(kind_error).type();
    if (kind_error || kind != fs::file_type::directory) continue;
    // The record's version is text; a name is compared as text too, invalid bytes replaced.
    const std::string name = utf8::lossy(entry->path().filename().native());
    if (name == keep || std::find(also_keep.begin(), also_keep.end(), name) != also_keep.end()) continue;
    std::error_code ignored;
    fs::remove_all(entry->path(), ignored);
  }
}

}  // namespace

bool pending_compatible(const ActiveVersion& pending, std::string_view app_version) {
  const auto version = WebVersion::parse(pending.version);
  if (!version) return false;
  const auto app = WebVersion::parse(app_version);
  if (!app) return false;
  if (*version < *app) return false;
  if (!pending.min_app_version) return true;
  const auto floor = WebVersion::parse(*pending.min_app_version);
  // An unreadable floor does not block activation; resolving the bundle refuses it later.
  if (!floor) return true;
  return *app >= *floor;
}

namespace {

// The record's part of the resolution: what it names, if the record may be served at all.
std::optional<ActiveFrontend> servable(std::optional<ActiveVersion> record, const fs::path& root,
                                       std::string_view app_version) {
  if (!record) return std::nullopt;
  const auto app = WebVersion::parse(app_version);
  if (!app) return std::nullopt;
  const auto version = WebVersion::parse(record->version);
  if (!version || *version < *app) return std::nullopt;
  if (record->min_app_version) {
    const auto floor = WebVersion::parse(*record->min_app_version);
    if (!floor || *app < *floor) return std::nullopt;
  }
  fs::path dir = version_dir(root, record->version);
  return ActiveFrontend{std::move(record->version), std::move(dir), std::move(record->source_commit),
                        std::move(record->sha256), std::move(record->generated_at)};
}

}  // namespace

std::optional<ActiveFrontend> resolve_active(const fs::path& root, std::string_view app_version) {
  auto active = servable(read_current(root), root, app_version);
  if (!active || !index_present(active->dir)) return std::nullopt;
  return active;
}

std::optional<ActiveFrontend> ActiveBundleCache::resolve(const fs::path& root, std::string_view app_version) {
  struct stat st {};
  const fs::path record = root / kCurrentRecord;
  if (::stat(record.c_str(), &st) != 0) return std::nullopt;
  std::optional<ActiveFrontend> active;
  {
    std::lock_guard lock(mutex_);
    const auto modified = platform::os::modification_time(st);
    const bool same = key_ && key_->root == root && key_->app_version == app_version && key_->device == st.st_dev &&
                      key_->inode == st.st_ino && key_->size == st.st_size && key_->modified_s == modified.seconds &&
                      key_->modified_ns == modified.nanoseconds;
    if (!same) {
      // Stated before it is read: a record replaced in between is read again next time.
      key_ = Key{root, std::string(app_version), st.st_dev, st.st_ino, st.st_size, modified.seconds,
                 modified.nanoseconds};
      value_ = servable(read_current(root), root, app_version);
      if (value_ && !index_present(value_->dir)) value_.reset();
    }
    active = value_;
  }
  return active;
}

Result<std::optional<std::string>> activate_pending(const platform::App& app) {
  auto root = cache_root(app);
  if (!root) return Err(root.error());
  const std::string& app_version = app.info().version;
  auto pending = read_pending(*root);
  if (!pending) return std::optional<std::string>();
  if (!pending_compatible(*pending, app_version) || !index_present(version_dir(*root, pending->version))) {
    remove_pending(*root);
    return std::optional<std::string>();
  }
  if (auto written = write_current(*root, *pending); !written) return Err(written.error());
  remove_pending(*root);
  return std::optional<std::string>(std::move(pending->version));
}

Result<std::optional<std::string>> activate_pending_at_startup(const platform::App& app,
                                                               const std::vector<std::string>& also_keep) {
  auto activated = activate_pending(app);
  if (!activated) return activated;
  auto root = cache_root(app);
  if (!root) return Err(root.error());

  const auto current = read_current(*root);
  if (!current || !resolve_active(*root, app.info().version)) return activated;
  prune_other_versions(*root / "versions", current->version, also_keep);
  return activated;
}

Result<void> prune_stale_cache(const platform::App& app, std::atomic<bool>& in_flight) {
  const FlagClaim claim(in_flight);
  if (!claim.claimed()) return {};
  const std::string& app_version = app.info().version;
  auto root = cache_root(app);
  if (!root) return Err(root.error());
  const auto current = read_current(*root);
  if (!current) return {};
  const auto version = WebVersion::parse(current->version);
  const auto app_parsed = WebVersion::parse(app_version);
  if (!version || !app_parsed || !(*version < *app_parsed)) return {};
  std::error_code ec;
  fs::remove_all(*root, ec);
  if (ec) return Err(os_error_text(ec.value()));
  log::info(log::target::frontend_cache, "frontend hot cache: pruned cache older than app {}", app_version);
  return {};
}

Json frontend_info(const platform::App& app) {
  const std::string& app_version = app.info().version;
  std::optional<ActiveFrontend> active;
  std::optional<ActiveVersion> pending;
  if (auto root = cache_root(app)) {
    active = resolve_active(*root, app_version);
    pending = read_pending(*root);
  }
  const auto pending_generated_at = pending ? pending->generated_at : std::nullopt;
  const auto pending_version = pending ? std::optional<std::string>(pending->version) : std::nullopt;
  // Keys in ascending order of their names.
  Json info = Json::object();
  if (active) {
    info["active_generated_at"] = or_null(active->generated_at);
    info["active_version"] = active->version;
    info["app_version"] = app_version;
    info["pending_generated_at"] = or_null(pending_generated_at);
    info["pending_version"] = or_null(pending_version);
    info["sha256"] = or_null(active->sha256);
    info["source"] = "cache";
    info["source_commit"] = or_null(active->source_commit);
  } else {
    info["active_generated_at"] = nullptr;
    info["active_version"] = nullptr;
    info["app_version"] = app_version;
    info["pending_generated_at"] = or_null(pending_generated_at);
    info["pending_version"] = or_null(pending_version);
    info["source"] = "bundled";
  }
  return info;
}

}  // namespace tessaline::frontend_cache
