// The GTK 3 + WebKitGTK backend of the framework seam.
//
// build() runs on the thread that will run the loop (the process's main thread). It
// initialises GTK, claims the application identifier on the session bus (single instance),
// and, in the first instance, creates the web context, the schemes, the windows and the
// menu. In a second instance it builds nothing: run() asks the running instance to activate
// (it receives RunEvent::reopen) and returns 0 at once.
//
// Started by WebKitWebDriver (WEBKIT_INSPECTOR_SERVER set) or with TESSALINE_STANDALONE=1,
// the application runs non-unique and never hands off to another copy.
//
// Runtime::run() runs the loop: on the first activation it shows the visible windows, runs
// spec.setup, then delivers RunEvent::ready. It returns the exit status after the loop ends
// and every window is destroyed; after App::restart() it does not return, it replaces the
// process with a fresh run of the installed program, which an update may have replaced
// meanwhile (see relaunch.h).
#pragma once

#include <memory>

#include "platform/runtime.h"
#include "support/result.h"

namespace tessaline::platform::gtk {

// Fails with a text when GTK cannot start (no display), when the identifier is not a valid
// application id, or when the data directory cannot be found.
Result<std::unique_ptr<Runtime>> build(AppSpec spec);

}  // namespace tessaline::platform::gtk
