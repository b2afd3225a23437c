// An icon where the desktop shows background services (a panel's notification area on Linux,
// the menu bar on macOS), with a tooltip and a menu. Whether it is seen at all depends on the
// desktop: a host must be running that shows such icons, and the application is told when one
// starts or stops showing it, so that it can offer another way back to its window.
//
// The portable part below keeps what was asked for and tells the backend only what changed; the
// backend (linux/status_notifier_item.h, mock/mock_status_icon.h) does the drawing and talking.
// Threads: every method, and every callback it makes, runs on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessaline::platform {

// How the icon looks; each backend draws these its own way.
enum class StatusIconLook {
  normal,     // the application's icon as it is
  inactive,   // faded: the thing it watches is not running
  attention,  // marked, and flagged to the desktop as needing the user's attention
};

struct StatusIconState {
  StatusIconLook look = StatusIconLook::normal;
  // One short line in the user's words, shown when the pointer rests on the icon.
  std::string tooltip;

  bool operator==(const StatusIconState&) const = default;
};

struct StatusIconItem {
  std::string label;  // empty with `separator`
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  // Called on the UI thread when the user chooses the item; may change the menu.
  std::function<void()> on_click;
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;

  // What the icon shows from now on. A state equal to the present one is not passed on.
  void set_state(const StatusIconState& state);
  const StatusIconState& state() const { return state_; }

  // Replaces the whole menu. One whose items show the same (labels, enabled, visible,
  // separators) as the present one only takes the new callbacks.
  void set_menu(std::vector<StatusIconItem> items);
  const std::vector<StatusIconItem>& menu() const { return menu_; }

  // Chooses item `index` of the menu as the user would, if it exists, is visible and enabled.
  // Backends call this; it returns whether a callback ran.
  bool click(std::size_t index);

  // Called with true when a host starts showing the icon and with false when it stops, once per
  // change; never called for the state it is already in. Set it before the backend starts
  // (see each backend's factory); one listener.
  void on_shown_changed(std::function<void(bool shown)> listener) { shown_listener_ = std::move(listener); }
  // Called when the user activates the icon itself (a click on it, where the desktop offers
  // the menu on another button). May stay unset.
  void on_activate(std::function<void()> listener) { activate_listener_ = std::move(listener); }
  bool shown() const { return shown_; }

 protected:
  // The backend's report that a host shows the icon now, or no longer does.
  void set_shown(bool shown);
  // The backend's report that the icon itself was activated.
  void activated();

  virtual void state_changed() = 0;
  virtual void menu_changed() = 0;

 private:
  StatusIconState state_;
  std::vector<StatusIconItem> menu_;
  bool shown_ = false;
  std::function<void(bool)> shown_listener_;
  std::function<void()> activate_listener_;
};

}  // namespace tessaline::platform
