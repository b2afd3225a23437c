// Fetching the release manifest and deciding whether its bundle should replace what is served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frontend_cache/records.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

// What the application serves now or has staged, as the update check works it out.
struct ServedValues {
  std::string version;
  std::optional<std::string> sha256;
  std::optional<std::string> generated_at;
};

// GET `manifest_url` + "?check=<epoch ms of clock's wall time>" with "Cache-Control: no-cache",
// connect bound 10 s, response bound 10 s, body bound 10 s. Errors: the client's own text when
// it cannot be built; "frontend manifest request failed: <text>" for transport errors, time-outs
// and statuses 400..599; "invalid frontend manifest: <text>" for a body that does not decode.
// Blocks; never on the UI thread.
Result<FrontendManifest> fetch_manifest(std::string_view manifest_url, const Clock& clock);

// The applicability rules in their order: true, false (after one info line on
// app_lib::frontend_cache naming the reason), or an error text. Touches no file or network.
Result<bool> manifest_is_applicable(const FrontendManifest& manifest, const ServedValues& served,
                                    std::string_view app_version);

}  // namespace tessaline::frontend_cache
