// The hot cache's formats and files: the release manifest, the CURRENT.json and PENDING.json
// records, and the cache layout under the application's data directory.
//
//   <data dir>/frontend-cache/   CURRENT.json, PENDING.json, staging/, versions/<version>/
//
// Every function may be called from any thread; none keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

// The release server's description of the newest dashboard bundle.
struct FrontendManifest {
  std::uint32_t schema_version = 1;
  std::string version;
  std::optional<std::string> min_app_version;
  std::string download_url;
  std::string sha256;
  std::optional<std::string> source_commit;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> generated_at;
  bool operator==(const FrontendManifest&) const = default;
};

// JSON text to a manifest: required version, download_url, sha256 (strings); schema_version an
// integer 0..2^32-1 when present (1 when absent; null is invalid); file_size an integer
// 0..2^64-1 or null; the other optional keys strings or null; unknown keys ignored. Integers
// must be written as integers: 1.0 and 1e0 are refused, -0 reads as 0. The document must be
// one JSON object (a leading byte-order mark is refused). Only the schema's range is checked
// here; whether the schema is supported is manifest_is_applicable's question.
// Errors: the JSON reader's text for text that is not JSON; "expected a JSON object, got ...";
// "missing key \"sha256\""; "key \"file_size\": expected an integer from 0 to
// 18446744073709551615 or null, got a string". Keys are checked in the order of the struct,
// so the first wrong one is named.
Result<FrontendManifest> decode_manifest(std::string_view json);

// The record of a bundle in CURRENT.json or PENDING.json.
struct ActiveVersion {
  std::string version;
  std::optional<std::string> min_app_version;
  std::optional<std::string> source_commit;
  std::optional<std::string> sha256;
  std::optional<std::string> generated_at;
  bool operator==(const ActiveVersion&) const = default;
};

// Lenient in what may be left out, exact in types: only "version" (a string) is required; an
// absent or null optional key is absent; other keys are ignored. Nothing for anything else:
// text that is not UTF-8 as a whole, not JSON, not an object, or an optional key holding
// something other than a string or null.
std::optional<ActiveVersion> decode_record(std::string_view json);
// Compact JSON, keys in the order version, min_app_version, source_commit, sha256,
// generated_at, null for an absent value, no line end, UTF-8 unescaped (only '"', '\\' and
// control characters are escaped). decode_record gives the record back unchanged. A text
// that is not UTF-8 has each bad byte replaced by U+FFFD; the writers below refuse it first.
std::string encode_record(const ActiveVersion& record);

inline constexpr std::string_view kCurrentRecord = "CURRENT.json";
inline constexpr std::string_view kPendingRecord = "PENDING.json";

// <data dir>/frontend-cache; only computed, nothing is created. The error is the data
// directory's.
Result<std::filesystem::path> cache_root(const platform::App& app);
// <root>/versions/<version>. The text is appended as it is: an absolute text cannot replace
// the root, but a separator or ".." in it still names another place, so a version taken from
// a manifest is checked to be one plain name before anything is written there.
std::filesystem::path version_dir(const std::filesystem::path& root, std::string_view version);

// The record under `root`, or nothing for a missing, unreadable or invalid file, or one
// larger than 1 MiB (it is not one of ours), silently: no error, no log line.
std::optional<ActiveVersion> read_current(const std::filesystem::path& root);
std::optional<ActiveVersion> read_pending(const std::filesystem::path& root);

// Replaces the record through a temporary file and a rename over it (atomic_replace): a
// reader sees the old record or the new one, never none, and a failure leaves the old one in
// place. The root must exist. Errors: "cannot encode the record: \"<key>\" is not valid
// UTF-8", or atomic_replace's text.
Result<void> write_current(const std::filesystem::path& root, const ActiveVersion& record);
Result<void> write_pending(const std::filesystem::path& root, const ActiveVersion& record);
// Deletes PENDING.json; every failure (a missing file included) is ignored.
void remove_pending(const std::filesystem::path& root);

}  // namespace tessaline::frontend_cache
