#include "shell/scheme.h"

#include <memory>

#include "support/guard.h"
#include "support/thread_pool.h"

namespace tessaline {

frontend_protocol::Sources sources_for(const platform::AppHandle& /*app*/, const AssetTable& builtin) {
  // No bundle can be active until the frontend cache is built; the resolver stays empty.
  return frontend_protocol::Sources{&builtin, {}};
}

platform::SchemeHandler scheme_handler(const AssetTable& builtin) {
  return [&builtin](const platform::AppHandle& app, platform::SchemeRequest request,
                    platform::SchemeResponder respond) {
    blocking_pool().submit([app, &builtin, request = std::move(request), respond = std::move(respond)] {
      const auto served = guarded("request " + request.uri, [&] { respond(serve(sources_for(app, builtin), request)); });
      if (!served) respond(platform::internal_error());
    });
  };
}

}  // namespace tessaline
