// The dialogs of the seam on GTK: GtkMessageDialog for messages, GtkFileChooserNative for
// files (the desktop portal's dialog where one is in use, GTK's own otherwise). Each is shown
// without a nested loop: the answer comes from the dialog's "response" signal.
#pragma once

#include <memory>

#include "platform/dialogs.h"

namespace tessaline::platform::gtk {

// UI thread only, like every method of the result. A parent that is not a window of this
// backend (or one already torn down) leaves the dialog without a parent.
std::shared_ptr<Dialogs> native_dialogs();

}  // namespace tessaline::platform::gtk
