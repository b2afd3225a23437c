// What the application is, fixed when it is built: identity, its one window, the pages it
// trusts and the permissions the dashboard is granted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "extensions/updater/updater.h"
#include "frontend_cache/update.h"
#include "platform/runtime.h"

namespace tessaline {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kFrontendUrl = "tessaline-app://localhost/";

// The built-in dashboard's background (--bg in dashboard/assets/app.css), light and dark: the
// main window's view shows it until the page draws.
inline constexpr platform::ThemedColour kDashboardBackground{0xf7f8fa, 0x15181d};

platform::AppInfo app_info();
platform::WindowConfig main_window_config();

// The page the main window shows: the frontend protocol, or the development server in
// development builds.
std::string dashboard_url();
// The release server's manifest of the newest dashboard bundle.
std::string release_manifest_url();
// The dashboard update check's settings: that manifest, and the key and rule its signature
// is checked by.
frontend_cache::UpdateSettings dashboard_update_settings();
// The updater's release document, public key, platform and installed executable.
updater::UpdaterSettings updater_settings();
// Origins whose main frame may call commands.
std::vector<std::string> trusted_origins();

// The permission tables from the capability and permission files embedded from app/.
Result<bridge::Permissions> load_permissions();

}  // namespace tessaline
