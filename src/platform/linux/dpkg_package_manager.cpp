#include <utility>

#include "platform/package_manager.h"

namespace tessaline::platform {
namespace {

class DpkgPackageManager final : public PackageManager {
 public:
  DpkgPackageManager(std::shared_ptr<ProcessRunner> runner, std::chrono::milliseconds limit)
      : runner_(std::move(runner)), limit_(limit) {}

  std::optional<std::string> owner_of(const std::filesystem::path& path) override {
    // Exit status 0 means a package lists the path; 1 that none does. A system without dpkg,
    // or a dpkg that cannot answer in time, says nothing either way.
    auto owner = runner_->run_captured(ProcessCall{.argv = {"dpkg", "-S", path.native()}, .timeout = limit_});
    if (owner && owner->status.success()) return "the system's package manager (dpkg)";
    return std::nullopt;
  }

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<PackageManager> system_package_manager(std::shared_ptr<ProcessRunner> runner,
                                                       std::chrono::milliseconds limit) {
  return std::make_shared<DpkgPackageManager>(std::move(runner), limit);
}

}  // namespace tessaline::platform
