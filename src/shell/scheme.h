// Wires the tessaline-app scheme: serve, over the built-in assets and the frontend cache's
// active bundle, on the pages lane.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "frontend_protocol/serve.h"
#include "platform/runtime.h"

namespace tessaline {

inline constexpr std::string_view kScheme = "tessaline-app";

// Set once the dashboard keeps failing in the window (its web process keeps ending): the
// downloaded bundle is left alone for the rest of the run and only the built-in dashboard is
// served. Shared by the scheme's handler and whoever sets it.
using BuiltinOnly = std::shared_ptr<std::atomic<bool>>;

// The sources of one request: the built-in assets and the active bundle of the frontend
// cache, resolved afresh when the request is served; the built-in assets alone once
// `builtin_only` is set.
frontend_protocol::Sources sources_for(const platform::AppHandle& app, const AssetTable& builtin,
                                       const BuiltinOnly& builtin_only = nullptr);

// How a request's job gets its sources (sources_for in the application; tests pass their own).
using SourcesFor = std::function<frontend_protocol::Sources(const platform::AppHandle&, const AssetTable&)>;

// The scheme's handler: each request becomes one job on the pages lane that calls serve
// and hands the response back; the UI thread never waits for file work. A job that throws is
// answered with status 500. `builtin` must outlive the application.
platform::SchemeHandler scheme_handler(const AssetTable& builtin, SourcesFor sources);

// The application's handler: sources_for, with `builtin_only` (may be null: never set).
platform::SchemeHandler scheme_handler(const AssetTable& builtin, BuiltinOnly builtin_only = nullptr);

// Sets `builtin_only` and logs it, once; for AppSpec::use_builtin_pages.
void serve_builtin_only(const BuiltinOnly& builtin_only);

}  // namespace tessaline
