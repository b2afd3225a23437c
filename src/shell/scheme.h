// Wires the tessaline-app scheme: serve, over the built-in assets and the frontend cache's
// active bundle, on the pages lane.
#pragma once

#include <functional>
#include <string_view>

#include "frontend_protocol/serve.h"
#include "platform/runtime.h"

namespace tessaline {

inline constexpr std::string_view kScheme = "tessaline-app";

// The sources of one request: the built-in assets and the active bundle of the frontend
// cache, resolved afresh when the request is served.
frontend_protocol::Sources sources_for(const platform::AppHandle& app, const AssetTable& builtin);

// How a request's job gets its sources (sources_for in the application; tests pass their own).
using SourcesFor = std::function<frontend_protocol::Sources(const platform::AppHandle&, const AssetTable&)>;

// The scheme's handler: each request becomes one job on the pages lane that calls serve
// and hands the response back; the UI thread never waits for file work. A job that throws is
// answered with status 500. `builtin` must outlive the application.
platform::SchemeHandler scheme_handler(const AssetTable& builtin, SourcesFor sources = sources_for);

}  // namespace tessaline
