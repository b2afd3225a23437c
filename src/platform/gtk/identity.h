// How the desktop recognises the application's windows: the names it matches against the
// desktop entry, and the icon it shows for them.
#pragma once

#include <vector>

#include "platform/app.h"
#include "support/bytes.h"

namespace tessaline::platform::gtk {

// Names every window after `info`: the program name becomes the identifier (the X11 WM_CLASS
// instance and the Wayland app id, so a desktop finds <identifier>.desktop), the program
// class becomes the product name (the WM_CLASS class, the desktop entry's StartupWMClass).
// Without this both follow the executable's file name. Before gtk_init; main thread.
void name_program(const AppInfo& info);

// Makes `pngs` the icon of every window and dialog that has none of its own, those already
// open included. Images that do not decode are left out with a warning; with none left,
// nothing changes. UI thread.
void set_default_window_icons(const std::vector<Bytes>& pngs);

}  // namespace tessaline::platform::gtk
