#include "platform/linux/render_node.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaline::platform {

bool has_render_node(const std::filesystem::path& dri) {
  constexpr std::string_view kPrefix = "renderD";
  std::error_code error;
  // The error-code forms throughout: the range-for's increment throws on a read error, and
  // this runs while the window is being made.
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
        std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;  // also when the folder is missing or unreadable
}

}  // namespace tessaline::platform
