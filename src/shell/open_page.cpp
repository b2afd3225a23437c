/*
 * Raises and focuses the main window when there is one, then emits kOpenPageEvent with {"page":
 * name} to the dashboard for a name listed in kDashboardPages; unknown names and failed emits are
 * only logged.
 */
#include "shell/open_page.h"

#include <algorithm>

#include "shell/bundle_config.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaline {

bool is_dashboard_page(std::string_view page) {
  return std::find(kDashboardPages.begin(), kDashboardPages.end(), page) != kDashboardPages.end();
}

void open_page(const platform::AppHandle& app, std::string_view page) {
  if (const platform::WindowPtr window = app->get_window(kMainWindow)) {
    (void)window->show();
    (void)window->set_focus();
  }
  // An empty name stops after raising the window, without any warning.
  if (page.empty()) return;
  if (!is_dashboard_page(page)) {
    log::warn(log::target::shell, "asked for the dashboard page '{}', which does not exist", page);
    return;
  }
  if (auto sent = app->emit(kOpenPageEvent, Json{{"page", page}}); !sent) {
    log::warn(log::target::shell, "the request for the page '{}' did not reach the dashboard: {}", page, sent.error());
  }
}

}  // namespace tessaline
