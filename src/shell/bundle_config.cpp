#include "shell/bundle_config.h"

#include "build_config.h"
#include "frontend_protocol/assets.h"

const tessaline::frontend_protocol::EmbeddedTable& bundle_files();
const tessaline::frontend_protocol::EmbeddedTable& bridge_script_files();

namespace tessaline {
namespace {

Result<std::string> embedded_text(const frontend_protocol::EmbeddedTable& table, std::string_view name) {
  auto asset = frontend_protocol::AssetTable(table).lookup(name);
  if (!asset) return Err("embedded file " + std::string(name) + " is missing");
  return std::string(asset->bytes.begin(), asset->bytes.end());
}

}  // namespace

platform::AppInfo app_info() {
  return {std::string(build_config::kProductName), std::string(build_config::kVersion),
          std::string(build_config::kIdentifier)};
}

std::string dashboard_url() {
  return std::string(build_config::kDevelopmentBuild ? build_config::kDevServerUrl : kFrontendUrl);
}

platform::WindowConfig main_window_config() {
  platform::WindowConfig window;
  window.label = kMainWindow;
  window.title = std::string(build_config::kProductName);
  window.size = {800, 600};
  // Nothing is loaded and nothing shown until the setup step points the window at the
  // dashboard and shows it, so the first page is loaded once and never seen half-drawn.
  window.url = "";
  window.visible = false;
  window.drag_drop = true;
  return window;
}

std::vector<std::string> trusted_origins() {
  std::vector<std::string> origins{"tessaline-app://localhost"};
  if (build_config::kDevelopmentBuild) origins.emplace_back("http://localhost:3100");
  return origins;
}

Result<platform::Permissions> load_permissions() {
  auto permissions = embedded_text(bundle_files(), "permissions.json");
  if (!permissions) return Err(permissions.error());
  auto capability = embedded_text(bundle_files(), "capabilities/main.json");
  if (!capability) return Err(capability.error());
  return platform::Permissions::parse(*permissions, {*capability});
}

Result<BridgeScripts> load_bridge_scripts() {
  auto page = embedded_text(bridge_script_files(), "page.js");
  if (!page) return Err(page.error());
  auto world = embedded_text(bridge_script_files(), "world.js");
  if (!world) return Err(world.error());
  return BridgeScripts{std::move(*page), std::move(*world)};
}

}  // namespace tessaline
