// Fetching the release manifest and deciding whether its bundle should replace what is served.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "frontend_cache/records.h"
#include "support/bytes.h"
#include "support/clock.h"
#include "support/http_client.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

// What the application serves now or has staged, as the update check works it out.
struct ServedValues {
  std::string version;
  std::optional<std::string> sha256;
  std::optional<std::string> generated_at;
};

// The HTTP client's bounds of a manifest fetch: 10 s to connect, 10 s for the response head and
// 10 s again for the body.
inline constexpr http::Timeouts kManifestTimeouts{std::chrono::seconds(10), std::chrono::seconds(10),
                                                  std::chrono::seconds(10), std::nullopt};

// GET `manifest_url` + "?check=<epoch ms of clock's wall time>" with "Cache-Control: no-cache",
// bounded by `timeouts` (the application passes none of its own), redirects followed (http and
// https only), at most 1 MiB of body. `manifest_url` carries no query of its own.
// Errors:
//   the client's own text, unprefixed, when it cannot be built;
//   "frontend manifest request failed: <text>" when no acceptable response head arrives:
//     transport errors, certificate failures, refused redirects, the connect and response
//     time-outs, and statuses 400..599 ("HTTP status 404 Not Found"), refused before the body;
//   "invalid frontend manifest: <text>" when the body cannot be read (its time-out, a body
//     past 1 MiB or shorter than announced) or does not decode (decode_manifest's text).
// Blocks the calling thread for up to the bounds, or until `stop` is requested (then the text
// ends in "cancelled"); never call it on the UI thread. Any other thread, several at once.
Result<FrontendManifest> fetch_manifest(std::string_view manifest_url, const Clock& clock, std::stop_token stop = {},
                                        const http::Timeouts& timeouts = kManifestTimeouts);

// A fetched manifest with the bytes it was decoded from, which its signature covers.
struct ManifestDocument {
  FrontendManifest manifest;
  Bytes bytes;
};
// fetch_manifest, keeping the body: the same request, bounds and errors.
Result<ManifestDocument> fetch_manifest_document(std::string_view manifest_url, const Clock& clock,
                                                 std::stop_token stop = {},
                                                 const http::Timeouts& timeouts = kManifestTimeouts);

// The applicability rules in their order: true, false (after one info line on
// app_lib::frontend_cache naming the reason), or an error text:
//   "unsupported frontend manifest schema_version: <n>", "invalid manifest version" (not of
//   the form X.Y.Z-web.<digits> or X.Y.Z-web.<12 hex digits>, after trimming and leading "v"s),
//   "invalid manifest min_app_version", "invalid app version", "invalid served version".
// `app_version` is parsed only when the manifest has a min_app_version. Digests are compared
// ignoring ASCII case, untrimmed; time stamps as bytes, untrimmed. Touches no file or network;
// any thread.
Result<bool> manifest_is_applicable(const FrontendManifest& manifest, const ServedValues& served,
                                    std::string_view app_version);

}  // namespace tessaline::frontend_cache
