// What the application is, fixed when it is built: identity, its one window, the pages it
// trusts and the permissions the dashboard is granted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "platform/bridge.h"

namespace tessaline {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kFrontendUrl = "tessaline-app://localhost/";

platform::AppInfo app_info();
platform::WindowConfig main_window_config();

// The page the main window shows: the frontend protocol, or the development server in
// development builds.
std::string dashboard_url();
// Origins whose main frame may call commands.
std::vector<std::string> trusted_origins();

// The permission tables from the capability and permission files embedded from app/.
Result<platform::Permissions> load_permissions();

// The bridge's page-side scripts, embedded from src/platform/scripts/.
struct BridgeScripts {
  std::string page;
  std::string world;
};
Result<BridgeScripts> load_bridge_scripts();

}  // namespace tessaline
