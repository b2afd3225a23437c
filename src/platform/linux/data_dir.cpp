#include "platform/linux/data_dir.h"

#include <cstdlib>

namespace tessaline::platform {

Result<std::filesystem::path> application_data_dir(const std::string& identifier) {
  // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Err("cannot find the data directory: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

}  // namespace tessaline::platform
