/*
 * Tests the rules that decide whether the running executable may be replaced in place.
 * grants_write is checked against hand-built stat records, where only the permission class
 * matching the identity counts: owner, then primary or supplementary group, then others.
 * check_replaceable is checked against a real temporary install whose file and folder modes the
 * cases change, together with a fake package manager that can claim paths. Each refusal names the
 * executable, the reason, and the package manager as the way to update.
 */
#include "extensions/updater/install_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/mock/fake_package_manager.h"
#include "test_support.h"

namespace tessaline::updater {
namespace {

using platform::mock::FakePackageManager;
using tessaline::testing::TempDir;

// A regular file with the given owner, group and permission bits. Every other field is zero.
struct stat with(uid_t uid, gid_t gid, mode_t mode) {
  struct stat info {};
  info.st_uid = uid;
  info.st_gid = gid;
  info.st_mode = S_IFREG | mode;
  return info;
}

TEST(GrantsWrite, ThePermissionBitsOfTheMatchingClassDecide) {
  // The fields are uid 1000, primary gid 100 and supplementary groups 27 and 998, as the group
  // cases rely on.
  const Identity who{1000, 100, {27, 998}};
  struct Case {
    const char* name;
    struct stat info;
    bool and_search;
    bool granted;
  };
  const Case cases[] = {
      {"owner with w", with(1000, 5, 0200), false, true},
      {"owner without w, others with", with(1000, 5, 0577), false, false},
      {"group with w", with(0, 100, 0020), false, true},
      {"supplementary group with w", with(0, 998, 0020), false, true},
      {"group without w, others with", with(0, 27, 0757), false, false},
      {"others with w", with(0, 0, 0002), false, true},
      {"others without w", with(0, 0, 0775), false, false},
      {"owner w without x, search needed", with(1000, 5, 0600), true, false},
      {"owner wx, search needed", with(1000, 5, 0300), true, true},
      {"group wx, search needed", with(0, 27, 0030), true, true},
      {"others w only, search needed", with(0, 0, 0002), true, false},
  };
  // For example, with 0577 and owner 1000, the owner class matches and its bits (5) lack w, so the
  // others' 7 is never consulted. With and_search set, the same class must also have x.
  for (const auto& c : cases) EXPECT_EQ(grants_write(c.info, who, c.and_search), c.granted) << c.name;
  // The superuser is held to the bits too: a read-only install stays untouched.
  EXPECT_FALSE(grants_write(with(0, 0, 0555), Identity{0, 0, {}}, false));
}

// An installed executable in a folder of its own.
struct Install {
  Install() {
    std::filesystem::create_directories(dir.path() / "bin");
    executable = dir.write("bin/tessaline", "program");
    ::chmod(executable.c_str(), 0755);
  }
  // Restores the folder's mode so that the temporary directory can be removed after the read-only
  // folder case.
  ~Install() { ::chmod((dir.path() / "bin").c_str(), 0755); }
  Result<void> check() { return check_replaceable(executable, packages, Identity::of_process()); }

  TempDir dir;
  std::filesystem::path executable;
  FakePackageManager packages;
};

TEST(CheckReplaceable, AWritableInstallThatNoPackageOwnsMayBeReplaced) {
  Install install;
  // Another file of the package manager's is no reason to refuse.
  install.packages.own(install.dir.path() / "bin" / "tessaline-agentd", "the system's package manager (dpkg)");
  EXPECT_TRUE(install.check());
  // Only the executable itself was looked up with the package manager.
  EXPECT_EQ(install.packages.asked(), std::vector<std::filesystem::path>{install.executable});
}

TEST(CheckReplaceable, InstallsTheUserMayNotReplaceAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    std::function<std::string(const Install&)> reason;
  };
  const Case cases[] = {
      {"owned by a package",
       [](Install& i) {
         i.packages.own(i.executable, "the system's package manager (dpkg)");
       },
       [](const Install&) { return std::string("it was installed by the system's package manager (dpkg)"); }},
      {"a read-only file", [](Install& i) { ::chmod(i.executable.c_str(), 0555); },
       [](const Install&) { return std::string("it is read-only for this user"); }},
      {"a read-only folder", [](Install& i) { ::chmod((i.dir.path() / "bin").c_str(), 0555); },
       [](const Install& i) {
         return "its folder " + (i.dir.path() / "bin").native() + " is read-only for this user";
       }},
  };
  for (const auto& c : cases) {
    Install install;
    c.arrange(install);
    const auto checked = install.check();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), "cannot update " + install.executable.native() + ": " + c.reason(install) +
                                   "; update the application through the system's package manager instead")
        << c.name;
  }
}

TEST(CheckReplaceable, AMissingOrOddInstallIsNamed) {
  Install install;
  std::filesystem::remove(install.executable);
  auto checked = install.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "cannot update " + install.executable.native() + ": No such file or directory (os error 2)");

  // A directory now stands where the executable was, which gives the not-a-regular-file refusal.
  std::filesystem::create_directory(install.executable);
  checked = install.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "cannot update " + install.executable.native() + ": it is not a regular file");
}

}  // namespace
}  // namespace tessaline::updater
