#include "shell/startup.h"

#include "build_config.h"
#include "bridge/core_commands.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "shell/scheme.h"
#include "frontend_cache/activation.h"
#include "frontend_cache/update.h"
#include "config/origins.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/status.h"
#include "extensions/updater/updater.h"
#include "extensions/deep_link/deep_link.h"
#include "extensions/dialog/dialog.h"
#include "extensions/opener/opener.h"
#include "platform/file_manager.h"
#include "support/log.h"
#include "support/thread_pool.h"

namespace tessaline {

Result<platform::AppSpec> make_app_spec(const AssetTable& builtin, const ShellServices& services,
                                        bridge::Bridge::AnswerObserver answer_observer) {
  auto permissions = load_permissions();
  if (!permissions) return Err("invalid permission tables: " + permissions.error());
  const platform::TrustedOrigins trusted(trusted_origins());
  auto bridge = std::make_shared<bridge::Bridge>(std::move(*permissions), trusted);
  bridge::add_core_commands(*bridge);
  install_commands(*bridge, services);
  // The framework's extensions, in their order: updater, deep links, dialogs, opener. Each
  // launch's arguments reach the deep links through the application's launch handler below.
  updater::install_updater(*bridge, updater_settings());
  auto deep_links = std::make_shared<extensions::DeepLinks>();
  extensions::install_deep_link(*bridge, deep_links);
  extensions::install_dialog(*bridge, services.dialogs);
  extensions::install_opener(*bridge, platform::system_opener(), platform::session_file_manager());
  if (answer_observer) bridge->set_answer_observer(std::move(answer_observer));

  platform::AppSpec spec;
  spec.info = app_info();
  spec.windows.push_back(main_window_config());
  spec.main_window = std::string(kMainWindow);
  spec.devtools = build_config::kDevelopmentBuild;
  spec.trusted_origins = trusted;
  spec.opener = platform::system_opener();
  spec.on_message = [bridge = std::shared_ptr<const bridge::Bridge>(std::move(bridge))](
                        const platform::AppHandle& app, const platform::Sender& sender, std::string_view message,
                        const platform::Responder& responder) { bridge->handle(app, sender, message, responder); };
  spec.schemes.emplace_back(std::string(kScheme), scheme_handler(builtin));
  spec.setup = [services](const platform::AppHandle& app) { setup(app, services); };
  spec.on_launch = [deep_links](const platform::AppHandle& app, const std::vector<std::string>& arguments,
                                bool first) { deep_links->on_launch(app, arguments, first); };
  return spec;
}

void setup(const platform::AppHandle& app, const ShellServices& services) {
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    if (auto restored = services.geometry->restore(*window); !restored) {
      log::warn(log::target::shell, "failed to restore dashboard window geometry: {}", restored.error());
    }
    window->on_event([geometry = services.geometry,
                      handle = std::weak_ptr<platform::Window>(window)](const platform::WindowEvent& event) {
      if (const auto w = handle.lock()) geometry->on_event(w, event);
    });
  } else {
    log::error(log::target::shell, "no 'main' webview window found");
  }

  // Before the first page: that page already comes from the bundle activated here.
  if (auto activated = frontend_cache::activate_pending_at_startup(*app); !activated) {
    log::warn(log::target::shell, "frontend pending activation failed: {}", activated.error());
  }

  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    if (auto navigated = window->navigate(dashboard_url()); !navigated) {
      log::warn(log::target::shell, "failed to navigate to the frontend protocol: {}", navigated.error());
    }
    (void)window->show();
  }

  // The rest works in the background and starts only now that the first page has been asked
  // for: the backend sync may load libcurl, and a library load holds the dynamic linker's
  // lock, which the toolkit needs for its own loads until the web view runs.

  // The daemon's backend URL follows the desktop's stream URL. On a thread of its own: the
  // presence check asks the credential store over D-Bus, the resolved origin may still be
  // probing, and the restart waits for launchctl; none of it may hold up the UI thread or the
  // pool that serves the pages.
  if (services.daemon) {
    spawn_detached([host = services.daemon, &config = services.config] {
      if (!daemon_manager::has_valid_pairing(*host)) return;
      if (auto synced = daemon_manager::sync_backend_url(*host, config::daemon_stream_url(config.resolved())); !synced) {
        log::warn(log::target::shell, "failed to sync daemon backend URL: {}", synced.error());
      }
    });
  }

  spawn_detached([app, updates = services.updates] {
    frontend_cache::run_maintenance(*app, updates, kUpdateCheckDelay);
  });
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent event) {
  if (event != platform::RunEvent::reopen) return;
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace tessaline
