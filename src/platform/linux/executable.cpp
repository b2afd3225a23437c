#include "platform/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace tessaline::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRunningImage = "/proc/self/exe";

std::optional<fs::path> read_installed_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink(kRunningImage, error);
  if (error || path.empty()) return std::nullopt;
  // The link's text of a replaced file still reads as its old path with " (deleted)" added;
  // the file there now must be the very one that runs.
  struct stat running {};
  struct stat named {};
  if (::stat(kRunningImage, &running) != 0 || ::stat(path.c_str(), &named) != 0) return std::nullopt;
  if (running.st_dev != named.st_dev || running.st_ino != named.st_ino) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> installed_executable() {
  static const std::optional<fs::path> path = read_installed_executable();
  return path;
}

fs::path relaunch_program(const std::optional<fs::path>& installed) {
  if (installed) {
    struct stat info {};
    if (::stat(installed->c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(installed->c_str(), X_OK) == 0) {
      return *installed;
    }
  }
  return kRunningImage;
}

}  // namespace tessaline::platform
