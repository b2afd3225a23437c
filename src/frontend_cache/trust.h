// What the update check remembers about the release server between runs, so that a server
// taken over cannot walk the application back: whether it ever served a signed manifest, and
// the latest build time accepted for each bundle version.
//
//   <data dir>/frontend-trust.json
//   {"signed_once":true,"generated_at":{"0.126.5-web.3":"2026-01-02T03:04:05Z"}}
//
// It lives beside frontend-cache/, not in it: the cache may be deleted by anyone and is pruned
// whole after an application upgrade, and neither may reset what the server has shown.
// Versions are keyed as served, trimmed, with leading lower-case "v"s dropped (version_key).
// The functions keep no state and take no lock; any thread. Only the update check writes the
// file, and UPDATE_IN_FLIGHT keeps two checks from doing it at once.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "frontend_cache/manifest.h"
#include "platform/app.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

inline constexpr std::string_view kTrustFile = "frontend-trust.json";

struct TrustState {
  // A manifest whose signature verified was accepted once: unsigned ones are refused from then on.
  bool signed_once = false;
  // version_key -> the highest generated_at text accepted for that version (byte order).
  std::map<std::string, std::string> generated_at;
  bool operator==(const TrustState&) const = default;
};

// <data dir>/frontend-trust.json; only computed. The error is the data directory's.
Result<std::filesystem::path> trust_file(const platform::App& app);

// `version` trimmed of white space, every leading lower-case "v" removed: "v0.1.2-web.3 "
// and "0.1.2-web.3" are one version here, whatever their texts.
std::string version_key(std::string_view version);

// The state in `file`. Lenient: a missing file is the empty state, silently; one that cannot
// be read or is not the shape above is the empty state with one warning on
// app_lib::frontend_cache per process. Entries of the wrong type are dropped one by one.
TrustState read_trust(const std::filesystem::path& file);
// Replaces `file` through atomic_replace, creating its folder. Error: the I/O error's text.
Result<void> write_trust(const std::filesystem::path& file, const TrustState& state);

// Whether `manifest`, found applicable, would replay a bundle: false, with one info line on
// app_lib::frontend_cache, when its version equals the served one (by version_key) while its
// digest differs from the served digest (or none is known): reason=same_version_other_sha256;
// or when an earlier accepted generated_at of its version is higher than its own, or it has
// none (blank counts as none) where one was accepted: reason=older_than_accepted. True
// otherwise. Pure but for the log line.
bool replay_allowed(const FrontendManifest& manifest, const ServedValues& served, const TrustState& trust,
                    std::string_view app_version);

// `trust` with `manifest` accepted: its generated_at kept for its version when higher than the
// one kept (a manifest without one changes nothing).
TrustState with_accepted(TrustState trust, const FrontendManifest& manifest);

}  // namespace tessaline::frontend_cache
