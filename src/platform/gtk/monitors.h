// Monitors as GDK reports them, converted to device pixels (GDK coordinates times the
// monitor's scale factor). UI thread only.
#pragma once

#include <vector>

#include <gdk/gdk.h>

#include "platform/types.h"

namespace tessaline::platform::gtk {

Monitor to_monitor(GdkMonitor* monitor);
std::vector<Monitor> all_monitors(GdkDisplay* display);

}  // namespace tessaline::platform::gtk
