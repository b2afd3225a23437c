// The status icon on Linux desktops: a StatusNotifierItem on the session bus
// (org.kde.StatusNotifierItem at /StatusNotifierItem, its menu as com.canonical.dbusmenu at
// /MenuBar), registered with the desktop's org.kde.StatusNotifierWatcher, which the panels of
// KDE, Xfce, GNOME with its AppIndicator extension and others run. A watcher that leaves and
// comes back (a panel restarting) gets the icon registered again.
//
// "Shown" (StatusIcon::shown) means: a watcher accepted the registration and says that a host
// (a panel that draws the icons) is registered with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/status_icon.h"
#include "support/bytes.h"

namespace tessaline::platform {

struct StatusNotifierIdentity {
  std::string id;     // stable, e.g. the application's identifier
  std::string title;  // the product name
  // The application's icon as PNG images, any sizes; the panel's sizes are scaled from them.
  // Images that do not decode are left out (logged).
  std::vector<Bytes> icons;
};

// Makes the icon and starts, without waiting, to connect to the session bus and look for the
// watcher; its listeners are first called from the loop, so set them right after this call.
// Without a session bus the icon is never shown (logged once). UI thread; destroy it on the UI
// thread too.
std::unique_ptr<StatusIcon> status_notifier_item(StatusNotifierIdentity identity);

}  // namespace tessaline::platform
