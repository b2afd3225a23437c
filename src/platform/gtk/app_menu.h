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

// Adds the application actions and the accelerators to `application`; the actions reach
// `app` (which must outlive the GtkApplication's actions: the runtime removes them first).
void install_app_actions(GtkApplication* application, NativeApp* app);
void remove_app_actions(GtkApplication* application);

GObjectPtr<GMenuModel> make_app_menu(const std::string& product_name);

}  // namespace tessaline::platform::gtk
