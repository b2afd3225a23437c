#include "platform/status_icon.h"

namespace tessaline::platform {
namespace {

bool shows_the_same(const StatusIconItem& a, const StatusIconItem& b) {
  return a.label == b.label && a.enabled == b.enabled && a.visible == b.visible && a.separator == b.separator;
}

}  // namespace

void StatusIcon::set_state(const StatusIconState& state) {
  if (state == state_) return;
  state_ = state;
  state_changed();
}

void StatusIcon::set_menu(std::vector<StatusIconItem> items) {
  bool same = items.size() == menu_.size();
  for (std::size_t i = 0; same && i < items.size(); ++i) same = shows_the_same(items[i], menu_[i]);
  menu_ = std::move(items);
  // A host that asks for the layout again after each change would flicker an open menu.
  if (!same) menu_changed();
}

bool StatusIcon::click(std::size_t index) {
  if (index >= menu_.size()) return false;
  const StatusIconItem& item = menu_[index];
  if (item.separator || !item.visible || !item.enabled || !item.on_click) return false;
  // The callback may replace the menu, and with it the item it belongs to.
  const auto callback = item.on_click;
  callback();
  return true;
}

void StatusIcon::set_shown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (shown_listener_) {
    const auto listener = shown_listener_;
    listener(shown);
  }
}

void StatusIcon::activated() {
  if (activate_listener_) {
    const auto listener = activate_listener_;
    listener();
  }
}

}  // namespace tessaline::platform
