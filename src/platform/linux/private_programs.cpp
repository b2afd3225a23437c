/*
 * Finds the folder holding the application's own launchctl and puts it at the front of PATH. The
 * folder beside the running executable is tried first; after that comes ../libexec/tessaline
 * relative to it. For example, /usr/bin/tessaline without a launchctl beside it leads to
 * /usr/libexec/tessaline.
 */
#include "platform/linux/private_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tessaline::platform {
namespace fs = std::filesystem;

namespace {

// Only an entry that this process may execute counts, so a launchctl that is present but not
// executable is passed over.
bool holds_launchctl(const fs::path& dir) { return ::access((dir / "launchctl").c_str(), X_OK) == 0; }

}  // namespace

std::optional<fs::path> private_program_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path beside = exe.parent_path();
  if (holds_launchctl(beside)) return beside;
  const fs::path installed = (beside.parent_path() / "libexec" / "tessaline").lexically_normal();
  if (holds_launchctl(installed)) return installed;
  return std::nullopt;
}

void put_private_programs_first_on_path() {
  const auto dir = private_program_dir();
  if (!dir) return;
  const char* current = std::getenv("PATH");
  const std::string first = dir->native();
  std::string path = current ? current : "";
  // An exact match, or a PATH that begins with the folder and a colon, counts as already first. A
  // PATH that lists the folder further back still gets it added in front, and an unset PATH
  // becomes the folder alone.
  if (path == first || path.rfind(first + ":", 0) == 0) return;
  path = path.empty() ? first : first + ":" + path;
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace tessaline::platform
