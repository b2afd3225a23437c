/*
 * Looks up the mock's menu items by label, skipping separators, so a test can click one, inspect a
 * copy of it, or list the visible entries in order.
 */
#include "platform/mock/mock_status_icon.h"

namespace tessaline::platform::mock {

bool MockStatusIcon::choose(std::string_view label) {
  const auto& items = menu();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first non-separator item with that label is taken; the result is whatever click(i)
    // returns.
    if (!items[i].separator && items[i].label == label) return click(i);
  }
  return false;
}

std::optional<StatusIconItem> MockStatusIcon::item(std::string_view label) const {
  for (const auto& entry : menu()) {
    if (!entry.separator && entry.label == label) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> MockStatusIcon::visible_labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : menu()) {
    // Hidden entries, separators included, are left out.
    if (entry.visible) labels.push_back(entry.separator ? "-" : entry.label);
  }
  return labels;
}

}  // namespace tessaline::platform::mock
