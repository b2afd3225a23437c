// The application's place among the desktop's background services: a status icon showing the
// agent's state, with a menu that brings the window back, starts, stops and restarts the agent,
// checks for updates and quits; and, where no host shows such icons, one notice at the first
// close of a run saying how to get the window back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/status_icon.h"
#include "shell/commands.h"
#include "support/json_fwd.h"

namespace tessaline {

// The notification given at the first close of a run while no host shows the icon.
inline constexpr std::string_view kStillRunningNotification = "still-running";
// What the icon holds the live status as, while a host shows it.
inline constexpr std::string_view kStatusIconHolder = "status-icon";

// What the icon shows for the agent, from one object of check_daemon_status (or the live
// status's change): its state ("running", "crash-looping", "waiting", "stopped", "not loaded",
// or "not installed" when the executable is missing), the look and tooltip, and which of Start
// or Stop the menu offers and whether it and Restart can work now.
struct AgentIconView {
  std::string state;
  platform::StatusIconState icon;
  bool offers_start = true;  // false: Stop
  bool start_stop_enabled = false;
  bool restart_enabled = false;

  bool operator==(const AgentIconView&) const = default;
};
AgentIconView agent_icon_view(const Json& status);

class StatusIconController : public std::enable_shared_from_this<StatusIconController> {
 public:
  // Makes the icon with services.status_icon (none without one), fills its menu, and follows
  // the live status: every change reaches the icon, and the icon holds the status (as
  // kStatusIconHolder) exactly while a host shows it. Call on the UI thread, before the live
  // status is first held. The result must be kept: the icon goes with it.
  static std::shared_ptr<StatusIconController> start(const platform::AppHandle& app, const ShellServices& services);

  // The main window was closed (and is hidden now). The first time in a run that this happens
  // while no host shows the icon, the user is told once that the application goes on running,
  // how to bring its window back and how to quit, unless notifications are turned off in the
  // preferences. UI thread.
  void window_closed();

  // What the icon shows now; null before the first status.
  std::optional<AgentIconView> view() const { return view_; }

  explicit StatusIconController(const platform::AppHandle& app, const ShellServices& services);

 private:
  void show_status(const Json& status);
  void update_menu();
  void act(AgentAction action);

  std::weak_ptr<platform::App> app_;
  const ShellServices services_;
  std::unique_ptr<platform::StatusIcon> icon_;
  std::optional<AgentIconView> view_;
  bool acting_ = false;  // a Start, Stop or Restart from the menu is on its way
  bool notice_given_ = false;
};

}  // namespace tessaline
