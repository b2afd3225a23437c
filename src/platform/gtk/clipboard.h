// The clipboard of the seam on GTK: the CLIPBOARD selection (what Ctrl+V pastes).
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace tessaline::platform::gtk {

// UI thread only, like its method.
std::shared_ptr<Clipboard> system_clipboard();

}  // namespace tessaline::platform::gtk
