#include "shell/startup.h"

#include "build_config.h"
#include "bridge/core_commands.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "shell/open_page.h"
#include "shell/scheme.h"
#include "shell/update_checks.h"
#include "shell/status_icon.h"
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
  if (services.health) {
    bridge->set_call_observer(
        [health = services.health](const platform::Sender& sender) { health->on_answered(sender); });
  }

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
  const auto builtin_only = std::make_shared<std::atomic<bool>>(false);
  spec.schemes.emplace_back(std::string(kScheme), scheme_handler(builtin, builtin_only));
  spec.use_builtin_pages = [builtin_only, health = services.health] {
    serve_builtin_only(builtin_only);
    if (health) health->page_kept_failing();
  };
  spec.setup = [services](const platform::AppHandle& app) { setup(app, services); };
  spec.on_open_page = [](const platform::AppHandle& app, std::string_view page) { open_page(app, page); };
  spec.on_launch = [deep_links](const platform::AppHandle& app, const std::vector<std::string>& arguments,
                                bool first) { deep_links->on_launch(app, arguments, first); };
  return spec;
}

void setup(const platform::AppHandle& app, const ShellServices& services) {
  if (services.daemon_status) {
    services.daemon_status->on_change([owner = std::weak_ptr<platform::App>(app)](const Json& status) {
      if (const auto a = owner.lock()) (void)a->emit(kDaemonStatusEvent, status);
    });
    if (services.notifier) {
      services.daemon_status->on_change([owner = std::weak_ptr<const platform::App>(app),
                                         notifier = services.notifier](const Json& status) {
        if (const auto a = owner.lock()) notifier->daemon_status_changed(*a, status);
      });
    }
  }
  // Before the window first holds the live status: the icon hears every change from the start.
  // It lives as long as the window's handler below.
  const auto status_icon = StatusIconController::start(app, services);
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    if (auto restored = services.geometry->restore(*app, *window); !restored) {
      log::warn(log::target::shell, "failed to restore dashboard window geometry: {}", restored.error());
    }
    window->on_event([geometry = services.geometry, status = services.daemon_status, status_icon,
                      health = services.health,
                      owner = std::weak_ptr<platform::App>(app),
                      handle = std::weak_ptr<platform::Window>(window)](const platform::WindowEvent& event) {
      // The live status costs nothing while nobody can see it.
      if (status && event.kind == platform::WindowEventKind::visibility_changed) {
        status->hold(kMainWindow, event.visible);
      }
      const auto w = handle.lock();
      const auto a = owner.lock();
      if (w && a) geometry->on_event(a, w, event);
      if (a && health) health->on_window_event(a, event);
      if (event.kind == platform::WindowEventKind::close_requested) status_icon->window_closed();
    });
  } else {
    log::error(log::target::shell, "no 'main' webview window found");
  }

  // Before the first page: that page already comes from the bundle activated here.
  // The last bundle that proved to work survives the prune: a failed trial goes back to it.
  const auto kept = services.health ? services.health->kept_versions(*app) : std::vector<std::string>{};
  if (auto activated = frontend_cache::activate_pending_at_startup(*app, kept); !activated) {
    log::warn(log::target::shell, "frontend pending activation failed: {}", activated.error());
  }
  // A bundle that failed its trial is replaced here, before the first page asks for it.
  if (services.health) services.health->at_start(app);

  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    if (auto navigated = window->navigate(dashboard_url()); !navigated) {
      log::warn(log::target::shell, "failed to navigate to the frontend protocol: {}", navigated.error());
    }
    (void)window->show();
  }

  // The rest works in the background and starts only now that the first page has been asked
  // for: the backend sync may load libcurl, and a library load holds the dynamic linker's
  // lock, which the toolkit needs for its own loads until the web view runs.

  // The daemon's backend URL follows the desktop's stream URL. The presence check asks the
  // credential store over D-Bus and the resolved origin may still be probing: both wait beside
  // the other background work. The sync itself rewrites the daemon's settings and restarts it,
  // so it takes its turn with the daemon commands.
  if (services.daemon) {
    app->submit(Lane::waits, [app, host = services.daemon, &config = services.config] {
      if (!daemon_manager::has_valid_pairing(*host)) return;
      app->submit(Lane::control, [host, url = config::daemon_stream_url(config.resolved())] {
        if (auto synced = daemon_manager::sync_backend_url(*host, url); !synced) {
          log::warn(log::target::shell, "failed to sync daemon backend URL: {}", synced.error());
        }
      });
    });
  }

  frontend_cache::start_maintenance(app, services.updates, kUpdateCheckDelay);
  start_app_update_checks(app, services.app_update_check, services.preferences, services.notifier);
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent event, const ShellServices& services) {
  switch (event) {
    case platform::RunEvent::reopen:
      if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
        (void)window->show();
        (void)window->set_focus();
      }
      break;
    case platform::RunEvent::exit_requested:
      // A move made just before quitting would otherwise wait for a timer that never fires.
      services.geometry->flush(*app);
      if (services.daemon_status) services.daemon_status->stop();
      break;
    default:
      break;
  }
}

}  // namespace tessaline
