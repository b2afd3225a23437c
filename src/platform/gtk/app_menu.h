// The standard menu, shown from the menu button over the page, and its accelerators.
//
// Application entries ("app.*"): About, Hide (hides every window), Quit (ends the loop).
// Window entries ("win.*", see native_window.cpp): Undo, Redo, Cut, Copy, Paste, Select All
// (WebKit editing commands), Full Screen, Close Window (a close request, which the shell turns
// into hiding). The macOS items Services, Hide Others and Show All have no Linux meaning and
// are left out.
#pragma once

#include <gtk/gtk.h>

#include "platform/linux/gobject_ptr.h"
#include "platform/gtk/native_app.h"

namespace tessaline::platform::gtk {

// The application actions ("app.*" on every window); they reach `app`, which must outlive
// them: the runtime calls remove_app_actions before it lets `app` go.
GObjectPtr<GSimpleActionGroup> make_app_actions(NativeApp* app);
void remove_app_actions(GSimpleActionGroup* actions);

// The accelerators of the menu's entries, on `window`: each activates its "app.*" or "win.*"
// action through the action groups inserted on the window. UI thread.
void add_accelerators(GtkWindow* window);

// The menu, with each entry's accelerator shown beside it.
GObjectPtr<GMenuModel> make_app_menu(const std::string& product_name);

}  // namespace tessaline::platform::gtk
