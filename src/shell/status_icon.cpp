/*
 * Turns the agent's JSON status into an icon look, a tooltip and which menu actions can work, and
 * drives a platform status icon from it. agent_icon_view maps one status object through kStates.
 * StatusIconController::start creates the icon and subscribes to the live status. Each change is
 * moved to the main thread, stored in view_, and pushed to the icon and menu. The menu is rebuilt
 * from view_ and acting_ whenever either changes. Callbacks hold the controller and the app
 * weakly, so after either is gone they do nothing.
 */
#include "shell/status_icon.h"

#include "shell/open_page.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaline {
namespace {

using platform::StatusIconItem;
using platform::StatusIconLook;

// One known state's presentation. agent_icon_view compares `state` exactly against the status
// string, so spelling and case must match what the status reports.
struct StateWords {
  std::string_view state;
  StatusIconLook look;
  std::string_view tooltip;
  bool running;  // Stop and Restart can work; otherwise Start
};

// "stopped" (launchd keeps the job but it does not run) and "not loaded" (after a Stop, which
// boots the job out) look the same to the user: Start runs it either way.
constexpr StateWords kStates[] = {
    {"running", StatusIconLook::normal, "Agent running", true},
    {"crash-looping", StatusIconLook::attention, "Agent crash-looping", true},
    {"waiting", StatusIconLook::normal, "Agent waiting to restart", true},
    {"stopped", StatusIconLook::inactive, "Agent stopped", false},
    {"not loaded", StatusIconLook::inactive, "Agent stopped", false},
};

// Returns an empty string for a non-object status or a missing or non-string "state", and that
// matches no row of kStates. Anything but a true boolean "installed" wins before "state" is read,
// so {"installed": false, "state": "running"} yields "not installed".
std::string agent_state(const Json& status) {
  if (!status.is_object()) return {};
  const auto installed = status.find("installed");
  if (installed == status.end() || !installed->is_boolean() || !installed->get<bool>()) return "not installed";
  const auto state = status.find("state");
  if (state == status.end() || !state->is_string()) return {};
  return state->get<std::string>();
}

}  // namespace

AgentIconView agent_icon_view(const Json& status) {
  AgentIconView view;
  view.state = agent_state(status);
  // This returns with offers_start still true and both enabled flags false, so the menu shows a
  // greyed "Start agent".
  if (view.state == "not installed") {
    view.icon = {StatusIconLook::inactive, "Agent not installed"};
    return view;
  }
  // Linear scan of the table. For example, "crash-looping" gives the attention look, offers Stop,
  // and enables both Stop and Restart.
  for (const StateWords& words : kStates) {
    if (view.state != words.state) continue;
    view.icon = {words.look, std::string(words.tooltip)};
    view.offers_start = !words.running;
    view.start_stop_enabled = true;
    view.restart_enabled = words.running;
    return view;
  }
  // A state this build does not know: nothing is offered that could do the wrong thing.
  view.icon = {StatusIconLook::normal, "Agent state unknown"};
  // The defaults leave offers_start true and both enabled flags false. An empty state from a
  // malformed status also ends here.
  return view;
}

StatusIconController::StatusIconController(const platform::AppHandle& app, const ShellServices& services)
    : app_(app), services_(services) {}

// Without a status_icon factory, or when the factory yields no icon, the controller comes back
// with icon_ null. No callbacks are then registered, and show_status and update_menu return at
// once.
std::shared_ptr<StatusIconController> StatusIconController::start(const platform::AppHandle& app,
                                                                   const ShellServices& services) {
  auto controller = std::make_shared<StatusIconController>(app, services);
  if (!services.status_icon) return controller;
  controller->icon_ = services.status_icon(app);
  if (!controller->icon_) return controller;

  const std::weak_ptr<StatusIconController> weak = controller;
  if (const auto& watcher = services.daemon_status) {
    // The watcher may call from any thread, so the change is moved to the main thread through the
    // app. Both the app and the controller are captured weakly, so the subscription keeps neither
    // alive.
    watcher->on_change([weak, owner = std::weak_ptr<platform::App>(app)](const Json& status) {
      const auto a = owner.lock();
      if (!a) return;
      // The status is captured by value so it outlives the watcher's call.
      a->run_on_main_thread([weak, status] {
        if (const auto self = weak.lock()) self->show_status(status);
      });
    });
  }
  controller->icon_->on_shown_changed([watcher = services.daemon_status](bool shown) {
    // The status costs a thread and its looks only while someone can see it.
    if (watcher) watcher->hold(kStatusIconHolder, shown);
  });
  controller->icon_->on_activate([owner = std::weak_ptr<platform::App>(app)] {
    if (const auto a = owner.lock()) open_page(a, "");
  });
  // Until the first status arrives, the icon shows the normal look with the application's name,
  // and view_ stays empty.
  controller->icon_->set_state({StatusIconLook::normal, app->info().name});
  controller->update_menu();
  return controller;
}

void StatusIconController::show_status(const Json& status) {
  if (!icon_) return;
  view_ = agent_icon_view(status);
  icon_->set_state(view_->icon);
  update_menu();
}

// acting_ is set and the menu rebuilt before the action starts, which disables Start/Stop and
// Restart. The completion may arrive on another thread, so clearing acting_ is posted to the main
// thread. A failure is only logged; the icon's look changes only when the watcher reports a new
// status.
void StatusIconController::act(AgentAction action) {
  const auto app = app_.lock();
  if (!app) return;
  acting_ = true;
  update_menu();
  run_agent_action(app, services_, action,
                   [weak = weak_from_this(), owner = app_, action](const Result<void>& result) {
                     if (!result) {
                       const char* name = action == AgentAction::start  ? "start"
                                          : action == AgentAction::stop ? "stop"
                                                                        : "restart";
                       log::warn(log::target::shell, "the agent did not {} from the status icon: {}", name,
                                 result.error());
                     }
                     const auto a = owner.lock();
                     if (!a) return;
                     a->run_on_main_thread([weak] {
                       const auto self = weak.lock();
                       if (!self) return;
                       self->acting_ = false;
                       self->update_menu();
                     });
                   });
}

// Rebuilds the whole menu on every call, and the item order is fixed. Each callback captures weak
// pointers, so a click after the controller or app is gone does nothing.
void StatusIconController::update_menu() {
  const auto app = app_.lock();
  if (!icon_ || !app) return;
  const std::weak_ptr<StatusIconController> weak = weak_from_this();
  const std::weak_ptr<platform::App> owner = app_;
  // Without a daemon service, Start/Stop and Restart stay disabled whatever the status says.
  const bool daemon = services_.daemon != nullptr;
  // Before the first status, view_ is empty, and the default view offers a disabled Start.
  const AgentIconView view = view_.value_or(AgentIconView{});
  const bool start = view.offers_start;

  std::vector<StatusIconItem> items;
  items.push_back({"Open " + app->info().name, true, true, false, [owner] {
                     if (const auto a = owner.lock()) open_page(a, "");
                   }});
  items.push_back({"", true, true, true, {}});
  // `start` is captured by value, so a click performs the action whose label was shown when this
  // menu was built.
  items.push_back({start ? "Start agent" : "Stop agent", daemon && !acting_ && view.start_stop_enabled, true, false,
                   [weak, start] {
                     if (const auto self = weak.lock()) self->act(start ? AgentAction::start : AgentAction::stop);
                   }});
  items.push_back({"Restart agent", daemon && !acting_ && view.restart_enabled, true, false, [weak] {
                     if (const auto self = weak.lock()) self->act(AgentAction::restart);
                   }});
  items.push_back({"", true, true, true, {}});
  items.push_back({"Check for updates", true, static_cast<bool>(services_.check_for_updates), false,
                   [owner, check = services_.check_for_updates] {
                     const auto a = owner.lock();
                     if (a && check) check(a);
                   }});
  items.push_back({"Quit", true, true, false, [owner] {
                     // As the window menu's Quit: the loop ends and the clean-up runs.
                     if (const auto a = owner.lock()) a->exit(0);
                   }});
  icon_->set_menu(std::move(items));
}

// The notice is given at most once per controller, and only while no icon is shown. notice_given_
// is set before the preference is consulted, so a close that was silenced by the preference is
// never retried.
void StatusIconController::window_closed() {
  if (notice_given_ || (icon_ && icon_->shown())) return;
  const auto app = app_.lock();
  if (!app) return;
  notice_given_ = true;
  const std::string& name = app->info().name;
  platform::Notification notice{std::string(kStillRunningNotification), name + " is still running",
                                "Launch " + name + " again to bring its window back. To quit, choose Quit from the "
                                "window's menu or press Ctrl+Q.",
                                ""};
  // With no preference store, the notice goes out directly from this thread.
  if (!services_.preferences) return app->notify(notice);
  // A user who turned notifications off is not told either; the preferences may be on disk
  // still, which the UI thread does not wait for.
  app->submit(Lane::waits, [app, preferences = services_.preferences, notice = std::move(notice)] {
    if (preferences->get().notifications) app->notify(notice);
  });
}

}  // namespace tessaline
