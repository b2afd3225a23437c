// Custom URI schemes on a WebKitWebContext, served by the portable SchemeHandlers.
//
// Each request becomes a SchemeRequest handed to the scheme's handler on the UI
// thread. The handler answers through a SchemeResponder from any thread; the answer is turned
// into a WebKitURISchemeResponse on the UI thread (status, Content-Type, exactly the
// response's headers, the body moved into a GBytes without a copy). A responder dropped
// without answering finishes the request with an error, so no load hangs.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/runtime.h"
#include "platform/gtk/ui_thread.h"

namespace tessaline::platform::gtk {

// Registers `scheme` on `context` (also as secure and CORS-enabled, so fetch() from our pages
// works). `app` is handed to each handler call. UI thread, before any view loads.
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     std::weak_ptr<App> app, std::shared_ptr<UiThread> ui);

}  // namespace tessaline::platform::gtk
