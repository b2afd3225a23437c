// The system's package manager, asked whether it installed a file. The updater leaves alone a
// program that the package manager owns: replacing it would fight the package manager, which
// would put its own file back or refuse to remove the package later.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace tessaline::platform {

// Implementations may be called from any thread.
class PackageManager {
 public:
  virtual ~PackageManager() = default;

  // Who installed `path`, in words for the user (on Linux "the system's package manager
  // (dpkg)"), when the package manager lists `path` as one of its files. Nothing when it does
  // not, when the system has no package manager, or when it gave no answer: the caller's other
  // checks then decide. Blocks while the package manager runs: never on the UI thread.
  virtual std::optional<std::string> owner_of(const std::filesystem::path& path) = 0;
};

// This system's package manager. On Linux, dpkg: `dpkg -S <path>` run captured through
// `runner`, killed after `limit`; exit status 0 means a package lists the path.
std::shared_ptr<PackageManager> system_package_manager(std::shared_ptr<ProcessRunner> runner,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tessaline::platform
