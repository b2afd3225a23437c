// Installs the tessaline-app scheme on the application being built.
#pragma once

#include <memory>

#include "frontend_protocol/serve.h"
#include "platform/application.h"

namespace tessaline::frontend_protocol {

inline constexpr std::string_view kScheme = "tessaline-app";

// The sources of one request: the built-in assets and the active bundle of the frontend
// cache, resolved afresh when the request is served.
Sources sources_for(const platform::AppHandle& app, const AssetTable& builtin);

// Adds the asynchronous handler: each request becomes one job on the blocking pool that
// calls serve and hands the response back; the UI thread never waits for file work.
// `builtin` must outlive the application.
void register_scheme(platform::AppSpec& spec, const AssetTable& builtin);

}  // namespace tessaline::frontend_protocol
