// A package manager for tests: owns the paths it is told to, and records every path it was
// asked about. Thread-safe, like the real one.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/package_manager.h"

namespace tessaline::platform::mock {

class FakePackageManager final : public PackageManager {
 public:
  // From now on `path` belongs to the package manager named `owner`.
  void own(std::filesystem::path path, std::string owner);
  // The paths asked about so far, in order.
  std::vector<std::filesystem::path> asked() const;

  std::optional<std::string> owner_of(const std::filesystem::path& path) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> owned_;
  std::vector<std::filesystem::path> asked_;
};

}  // namespace tessaline::platform::mock
