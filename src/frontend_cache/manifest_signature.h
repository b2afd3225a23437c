// The optional minisign signature of the release manifest, published beside it as
// "frontend-latest.json.minisig" and made with the key that signs application updates. Its
// trusted comment binds it to the manifest: "timestamp:<n>\tfile:frontend-latest.json\t
// version:<the manifest's version>" (support/trusted_comment.h).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "frontend_cache/manifest.h"
#include "frontend_cache/trust.h"
#include "support/bytes.h"
#include "support/clock.h"
#include "support/http_client.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

// The file name that a manifest's signature must name in its trusted comment.
inline constexpr std::string_view kManifestFileName = "frontend-latest.json";
inline constexpr std::string_view kSignatureSuffix = ".minisig";

// GET `manifest_url` + ".minisig?check=<epoch ms>" with "Cache-Control: no-cache", the manifest
// fetch's bounds, at most 64 KiB. Gives the signature file's text, or nothing for a 404 (the
// manifest is unsigned). Any other failure, another 4xx or 5xx included, is
// "frontend manifest signature request failed: <text>": a server that cannot say whether it
// signs must not make the manifest pass as unsigned. Blocks; never on the UI thread.
Result<std::optional<std::string>> fetch_manifest_signature(std::string_view manifest_url, const Clock& clock,
                                                            std::stop_token stop = {},
                                                            const http::Timeouts& timeouts = kManifestTimeouts);

// What a check requires of the manifest's signature.
struct SignaturePolicy {
  // Base64 of the minisign public key file (the updater's key setting).
  std::string public_key;
  // Refuse unsigned manifests from the first check on (the build setting).
  bool require_signature = false;
};

// Success when `manifest` (decoded from `manifest_bytes`) may be used: signed by the key of
// `policy` over exactly those bytes, with a trusted comment naming frontend-latest.json and the
// manifest's version (compared by version_key); or unsigned while neither `trust.signed_once`
// nor `policy.require_signature` asks for a signature. Every refusal is an error text starting
// "frontend manifest refused: " and writes one warning on app_lib::frontend_cache,
// "frontend hot cache: refused manifest_version=<v> reason=<reason>: <error text>", with the
// reasons unsigned_after_signed, unsigned_required, invalid_key, invalid_signature,
// untrusted_key, bad_signature, invalid_trusted_comment, other_file, other_version.
// Pure but for the log line; any thread.
Result<void> check_manifest_signature(const std::optional<std::string>& signature, ByteView manifest_bytes,
                                      const FrontendManifest& manifest, const TrustState& trust,
                                      const SignaturePolicy& policy);

}  // namespace tessaline::frontend_cache
