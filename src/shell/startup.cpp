#include "shell/startup.h"

#include "build_config.h"
#include "frontend_protocol/register.h"
#include "platform/core_commands.h"
#include "shell/bundle_config.h"
#include "shell/commands.h"
#include "support/log.h"

namespace tessaline {

Result<platform::AppSpec> make_app_spec(const frontend_protocol::AssetTable& builtin,
                                        std::function<void(std::string_view command)> answer_observer) {
  auto permissions = load_permissions();
  if (!permissions) return Err("invalid permission tables: " + permissions.error());
  auto scripts = load_bridge_scripts();
  if (!scripts) return Err(scripts.error());

  auto bridge = std::make_shared<platform::Bridge>(std::move(*permissions), trusted_origins());
  platform::add_core_commands(*bridge);
  install_commands(*bridge);
  if (answer_observer) bridge->set_answer_observer(std::move(answer_observer));

  platform::AppSpec spec;
  spec.info = app_info();
  spec.windows.push_back(main_window_config());
  spec.devtools = build_config::kDevelopmentBuild;
  spec.bridge = std::move(bridge);
  frontend_protocol::register_scheme(spec, builtin);
  spec.setup = setup;
  spec.page_script = std::move(scripts->page);
  spec.world_script = std::move(scripts->world);
  return spec;
}

void setup(const platform::AppHandle& app) {
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    window->on_event([handle = std::weak_ptr<platform::Window>(window)](const platform::WindowEvent& event) {
      if (const auto w = handle.lock()) on_main_window_event(w, event);
    });
  } else {
    log::error(log::target::shell, "no 'main' webview window found");
  }

  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    if (auto navigated = window->navigate(dashboard_url()); !navigated) {
      log::warn(log::target::shell, "failed to navigate to the frontend protocol: {}", navigated.error());
    }
    (void)window->show();
  }
}

void on_main_window_event(const platform::WindowPtr& window, const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::close_requested:
      // The window is never closed by the user: the application lives on in the background
      // until it is quit from the menu, and a reopen shows the same page again.
      (void)window->hide();
      break;
    default:
      break;
  }
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent event) {
  if (event != platform::RunEvent::reopen) return;
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace tessaline
