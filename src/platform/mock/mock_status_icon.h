// The status icon in memory, for the shell's tests: a test plays the desktop's host (showing
// the icon or not) and the user (choosing a menu item by its label), and reads what the icon
// shows. UI thread only, like the real one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status_icon.h"

namespace tessaline::platform::mock {

class MockStatusIcon final : public StatusIcon {
 public:
  // A host starts or stops showing the icon.
  void host_shows(bool shown) { set_shown(shown); }
  // The user clicks the icon itself.
  void activate() { activated(); }
  // The user chooses the item labelled `label`; false when there is none, or it is hidden or
  // disabled (nothing runs then).
  bool choose(std::string_view label);
  // The item labelled `label`, if the menu has one.
  std::optional<StatusIconItem> item(std::string_view label) const;
  // The labels of the visible items, separators as "-", in order.
  std::vector<std::string> visible_labels() const;
  // How often the backend was told of a new state or a new menu.
  int state_changes() const { return state_changes_; }
  int menu_changes() const { return menu_changes_; }

 protected:
  void state_changed() override { ++state_changes_; }
  void menu_changed() override { ++menu_changes_; }

 private:
  int state_changes_ = 0;
  int menu_changes_ = 0;
};

}  // namespace tessaline::platform::mock
