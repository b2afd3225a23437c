#include "frontend_protocol/register.h"

#include "support/thread_pool.h"

namespace tessaline::frontend_protocol {

Sources sources_for(const platform::AppHandle& /*app*/, const AssetTable& builtin) {
  // No bundle can be active until the frontend cache is built; the resolver stays empty.
  return Sources{&builtin, {}};
}

void register_scheme(platform::AppSpec& spec, const AssetTable& builtin) {
  spec.schemes.emplace_back(
      std::string(kScheme),
      [&builtin](const platform::AppHandle& app, Request request, platform::SchemeResponder respond) {
        blocking_pool().submit([app, &builtin, request = std::move(request), respond = std::move(respond)] {
          respond(serve(sources_for(app, builtin), request));
        });
      });
}

}  // namespace tessaline::frontend_protocol
