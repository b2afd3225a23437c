#include "shell/scheme.h"

#include <memory>

#include "frontend_cache/activation.h"
#include "support/guard.h"
#include "support/log.h"

namespace tessaline {

frontend_protocol::Sources sources_for(const platform::AppHandle& app, const AssetTable& builtin,
                                       const BuiltinOnly& builtin_only) {
  if (builtin_only && builtin_only->load(std::memory_order_acquire)) return frontend_protocol::Sources{&builtin, {}};
  // Checked for every request: a bundle activated or pruned meanwhile is served or dropped
  // from the next request on (the cache only saves decoding an unchanged CURRENT.json).
  static frontend_cache::ActiveBundleCache resolutions;
  return frontend_protocol::Sources{&builtin, [app]() -> std::optional<std::filesystem::path> {
                                      auto root = frontend_cache::cache_root(*app);
                                      if (!root) return std::nullopt;
                                      auto active = resolutions.resolve(*root, app->info().version);
                                      if (!active) return std::nullopt;
                                      return std::move(active->dir);
                                    }};
}

platform::SchemeHandler scheme_handler(const AssetTable& builtin, SourcesFor sources) {
  return [&builtin, sources = std::move(sources)](const platform::AppHandle& app, platform::SchemeRequest request,
                                                  platform::SchemeResponder respond) {
    // On the pages lane, which nothing else uses: no command, download or hung program can
    // hold a page's files back.
    app->submit(Lane::pages, [app, &builtin, sources, request = std::move(request), respond = std::move(respond)] {
      const auto served = guarded("request " + request.uri, [&] { respond(serve(sources(app, builtin), request)); });
      if (!served) respond(platform::internal_error());
    });
  };
}

platform::SchemeHandler scheme_handler(const AssetTable& builtin, BuiltinOnly builtin_only) {
  return scheme_handler(builtin, [builtin_only = std::move(builtin_only)](const platform::AppHandle& app,
                                                                        const AssetTable& assets) {
    return sources_for(app, assets, builtin_only);
  });
}

void serve_builtin_only(const BuiltinOnly& builtin_only) {
  if (!builtin_only || builtin_only->exchange(true, std::memory_order_acq_rel)) return;
  log::warn(log::target::shell, "the dashboard keeps failing: serving the built-in dashboard for the rest of this run");
}

}  // namespace tessaline
