/*
 * Turns on WebDriver automation for a web context. The app's name and version go into one heap
 * block, which the context's "automation-started" connection owns and frees through its destroy
 * notify. Each session that starts is given that name and version as its application info. It also
 * gets a "create-web-view" handler that returns whatever the stored main_view callback yields.
 */
#include "platform/gtk/automation.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gtk/c_callback.h"

namespace tessaline::platform::gtk {
namespace {

struct AutomationData {
  std::string name;
  guint64 version[3] = {0, 0, 0};
  std::function<WebKitWebView*()> main_view;
};

void parse_version(const std::string& text, guint64 (&out)[3]) {
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    out[i] = std::strtoull(text.c_str() + start, nullptr, 10);
    const std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // When main_view gives nullptr, that null is handed straight back to WebKit.
  return static_cast<AutomationData*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* automation = static_cast<AutomationData*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation->name.c_str());
  webkit_application_info_set_version(info, automation->version[0], automation->version[1], automation->version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The same block is passed here with no destroy notify, so it stays owned by the context's
  // connection and not by the session.
  g_signal_connect(session, "create-web-view", G_CALLBACK(c_callback<&on_create_web_view>), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, const AppInfo& info, std::function<WebKitWebView*()> main_view) {
  auto data = std::make_unique<AutomationData>();
  data->name = info.name;
  parse_version(info.version, data->version);
  data->main_view = std::move(main_view);
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The data lives as long as the signal connection, that is, as long as the context.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(c_callback<&on_automation_started>), data.release(),
                        [](gpointer owned, GClosure*) { std::unique_ptr<AutomationData>(static_cast<AutomationData*>(owned)); },
                        GConnectFlags{});
}

}  // namespace tessaline::platform::gtk
