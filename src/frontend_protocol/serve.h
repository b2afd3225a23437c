// Turns one request of the tessaline-app scheme into one response: the active downloaded
// bundle first, the built-in assets second, the index page for client-side routes, 404 for
// everything else. Pure apart from reading files; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/scheme.h"
#include "support/bytes.h"
#include "support/embedded.h"

namespace tessaline::frontend_protocol {

using Headers = platform::Headers;
using Request = platform::SchemeRequest;
using Response = platform::SchemeResponse;

// The directory holding the active bundle's index.html, or nothing. Called once per
// request: the handler caches nothing, so a bundle activated meanwhile serves the next one.
using ActiveBundleResolver = std::function<std::optional<std::filesystem::path>()>;

struct Sources {
  const AssetTable* builtin = nullptr;  // may be null: no built-in assets
  ActiveBundleResolver active_bundle;   // may be empty: no active bundle
};

Response serve(const Sources& sources, const Request& request);

// 200 with exactly Content-Type then "Cache-Control: no-cache".
Response ok(std::string_view content_type, Bytes body);
// 404, no headers, body "not found".
Response not_found();

// The steps of serve, exposed for tests and the fuzz target.

// The URI's path without query or fragment; "/" when empty.
std::string uri_path(std::string_view uri);
// Percent-decodes byte by byte ("%" + two hex digits), then reads the bytes as UTF-8 with
// every invalid sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view path);
// Primary and secondary candidate for a decoded path (leading "/" not yet stripped).
std::pair<std::string, std::string> candidates(std::string_view decoded_path);
// Whether the disk step may look `candidate` up under the bundle directory: no ".."
// component and no NUL byte (which would cut the file name short).
bool disk_lookup_allowed(std::string_view candidate);

}  // namespace tessaline::frontend_protocol
