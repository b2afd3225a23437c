/*
 * Maps paths to owner names under one mutex. owner_of logs each query in order before looking the
 * path up, so asked() also lists paths nobody owns.
 */
#include "platform/mock/fake_package_manager.h"

#include <utility>

namespace tessaline::platform::mock {

void FakePackageManager::own(std::filesystem::path path, std::string owner) {
  const std::lock_guard lock(mutex_);
  // A second own() of the same path replaces the earlier owner.
  owned_[std::move(path)] = std::move(owner);
}

std::vector<std::filesystem::path> FakePackageManager::asked() const {
  const std::lock_guard lock(mutex_);
  return asked_;
}

std::optional<std::string> FakePackageManager::owner_of(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  asked_.push_back(path);
  const auto it = owned_.find(path);
  if (it == owned_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaline::platform::mock
