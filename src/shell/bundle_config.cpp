/*
 * Builds the application's fixed settings from build_config constants and from files embedded in
 * the binary: its identity, the main window's configuration, the origins whose pages may call
 * commands, the permission tables, and the settings of the two update checks. The
 * development-build flag switches the dashboard URL to the development server and adds that
 * server's origin. The release base URL feeds both update endpoints.
 */
#include "shell/bundle_config.h"

#include "build_config.h"
#include "extensions/updater/release.h"
#include "platform/executable.h"
#include "platform/package_manager.h"
#include "support/embedded.h"
#include "support/process.h"

// The table of embedded files that load_permissions reads its two files from.
const tessaline::EmbeddedTable& bundle_files();

namespace tessaline {
namespace {

Result<std::string> embedded_text(const EmbeddedTable& table, std::string_view name) {
  auto asset = AssetTable(table).lookup(name);
  // A missing name becomes an error naming the file, which load_permissions passes on unchanged.
  if (!asset) return Err("embedded file " + std::string(name) + " is missing");
  // The asset's bytes are copied into the text as they are, with no decoding.
  return std::string(asset->bytes.begin(), asset->bytes.end());
}

}  // namespace

platform::AppInfo app_info() {
  return {std::string(build_config::kProductName), std::string(build_config::kVersion),
          std::string(build_config::kIdentifier)};
}

std::string dashboard_url() {
  // In a development build the development server's URL replaces kFrontendUrl.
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
  window.background = kDashboardBackground;
  // Whatever leaves the window without the dashboard (a failed load, a refused redirect, an
  // ended web process) brings it back.
  window.home_url = dashboard_url();
  return window;
}

std::vector<std::string> trusted_origins() {
  std::vector<std::string> origins{"tessaline-app://localhost"};
  // A development build adds the development server's origin; every other build allows only the
  // app-protocol origin.
  if (build_config::kDevelopmentBuild) origins.emplace_back("http://localhost:3100");
  return origins;
}

Result<bridge::Permissions> load_permissions() {
  auto permissions = embedded_text(bundle_files(), "permissions.json");
  if (!permissions) return Err(permissions.error());
  auto capability = embedded_text(bundle_files(), "capabilities/main.json");
  if (!capability) return Err(capability.error());
  // Either file missing fails before any parsing. The capability text is handed in as a
  // one-element list.
  return bridge::Permissions::parse(*permissions, {*capability});
}

std::string release_manifest_url() {
  return std::string(build_config::kReleaseBaseUrl) + "/tessaline-releases/frontend-latest.json";
}

frontend_cache::UpdateSettings dashboard_update_settings() {
  // Starts from the manifest URL and a null second member, then adds the public key and whether
  // the manifest must be signed.
  frontend_cache::UpdateSettings settings{release_manifest_url(), nullptr};
  settings.public_key = std::string(build_config::kUpdaterPublicKey);
  settings.require_signed_manifest = build_config::kRequireSignedManifest;
  return settings;
}

updater::UpdaterSettings updater_settings() {
  updater::UpdaterSettings settings;
  // Uses the same release base as release_manifest_url, but points at the application's
  // latest.json rather than the dashboard's frontend-latest.json.
  settings.endpoint = std::string(build_config::kReleaseBaseUrl) + "/tessaline-releases/latest.json";
  settings.public_key = std::string(build_config::kUpdaterPublicKey);
  settings.platform = std::string(updater::current_platform_key());
  settings.executable = platform::installed_executable();
  // Each call makes a new SystemProcessRunner for the package-manager lookup.
  settings.package_manager = platform::system_package_manager(std::make_shared<SystemProcessRunner>());
  return settings;
}

}  // namespace tessaline
