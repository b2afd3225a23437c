// WebDriver automation through WebKitWebDriver: on only when the process was started by it
// (WEBKIT_INSPECTOR_SERVER is set). The driver's session then drives the main window's own
// web view, which must have been created controlled by automation.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "platform/app.h"

namespace tessaline::platform::gtk {

// Allows automation on `context`, answers automation-started with `info`, and hands the
// session the view `main_view()` gives. `main_view` must stay callable while the context
// lives. UI thread.
void enable_automation(WebKitWebContext* context, const AppInfo& info, std::function<WebKitWebView*()> main_view);

}  // namespace tessaline::platform::gtk
