// Downloading a bundle archive and staging it: verified, unpacked safely, moved into its
// version directory and recorded as pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "frontend_cache/manifest.h"
#include "frontend_cache/records.h"
#include "support/bytes.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

inline constexpr std::uint64_t kMaxArchiveBytes = 209'715'200;

// What an archive may unpack to. The download is bounded, but gzip compresses a run of zeros
// a thousandfold: without these a 200 MiB archive could fill the user's disk.
struct UnpackLimits {
  std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 100'000;
};

// GET `url` with connect bound 10 s and 120 s for the response and again for the body; reads
// at most kMaxArchiveBytes (the rest is not read; the shortened bytes then fail the digest).
// Errors: the client's text when it cannot be built; "frontend bundle download failed: <text>".
Result<Bytes> download(const std::string& url);

// Re-checks applicability, verifies the digest, unpacks the gzip'd tar into <root>/staging,
// checks index.html, moves it to <root>/versions/<version>, flushes it to disk, writes
// PENDING.json. Gives the staged version, nothing when the manifest is not applicable after
// all, or an error text. Never follows a symbolic link found on disk while unpacking.
Result<std::optional<std::string>> apply_bundle(const std::filesystem::path& root, const FrontendManifest& manifest,
                                                const ServedValues& served, const std::string& app_version,
                                                ByteView archive, const UnpackLimits& limits = {});

}  // namespace tessaline::frontend_cache
