// The Linux package manager: dpkg, asked through a fake process runner.
#include "platform/package_manager.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_process_runner.h"

namespace tessaline::platform {
namespace {

using Fake = FakeProcessRunner;

constexpr std::chrono::milliseconds kLimit{1500};
const std::filesystem::path kProgram = "/opt/tessaline/bin/tessaline";

TEST(DpkgPackageManager, AsksDpkgWhoListsThePathWithinTheLimit) {
  auto runner = std::make_shared<Fake>();
  runner->on({"dpkg", "-S"}, Fake::exits(0, "tessaline: " + kProgram.native() + "\n"));
  const auto packages = system_package_manager(runner, kLimit);
  EXPECT_EQ(packages->owner_of(kProgram), "the system's package manager (dpkg)");
  const auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call.argv, (std::vector<std::string>{"dpkg", "-S", kProgram.native()}));
  EXPECT_EQ(calls[0].way, ProcessWay::captured);
  EXPECT_EQ(calls[0].call.timeout, kLimit);
}

// Only a dpkg that answers "listed" names an owner: no package, no dpkg, or a dpkg that cannot
// answer leaves the decision to the caller's other checks.
TEST(DpkgPackageManager, AnythingButSuccessNamesNoOwner) {
  const std::pair<const char*, Fake::Reply> cases[] = {
      {"listed by no package", Fake::exits(1, "", "dpkg-query: no path found matching pattern\n")},
      {"no dpkg", Fake::cannot_start(ENOENT)},
      {"too slow", Fake::fails("timed out after 1500 ms; the process was killed")},
      {"killed", Fake::killed_by(9)},
  };
  for (const auto& [name, reply] : cases) {
    auto runner = std::make_shared<Fake>();
    runner->on({"dpkg", "-S", kProgram.native()}, reply);
    EXPECT_EQ(system_package_manager(runner, kLimit)->owner_of(kProgram), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace tessaline::platform
