#include "platform/linux/render_node.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaline::platform {

bool has_render_node(const std::filesystem::path& dri) {
  constexpr std::string_view kPrefix = "renderD";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
        std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;  // also when the folder is missing or unreadable
}

}  // namespace tessaline::platform
