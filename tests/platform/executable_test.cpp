/*
 * Tests how the program to relaunch is chosen and how the running executable is found.
 * relaunch_program must give back the install path while an executable regular file is there.
 * Otherwise it gives the running image through /proc/self/exe. installed_executable must name the
 * very file this test process runs.
 */
#include "platform/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "test_support.h"

namespace tessaline::platform {
namespace {

namespace fs = std::filesystem;

TEST(RelaunchProgram, RunsTheInstalledFileWhileThereIsOneElseTheRunningImage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& installed)> arrange;
    bool installed_runs;
  };
  // An update renames a new file over the old one, so the path names a new inode that can still be
  // run. Removal, a lost execute bit, or a directory with mode 0755 in its place all fall back to
  // the running image.
  const Case cases[] = {
      {"the file as installed", [](const fs::path&) {}, true},
      {"a new file renamed over it (an update)",
       [](const fs::path& installed) {
         const fs::path update = installed.parent_path() / ".tessaline.update";
         std::FILE* f = std::fopen(update.c_str(), "w");
         std::fputs("#!/bin/sh\n", f);
         std::fclose(f);
         ::chmod(update.c_str(), 0755);
         // rename replaces the installed file in one step, as the case's update does, so the path
         // never stops naming a file.
         ASSERT_EQ(std::rename(update.c_str(), installed.c_str()), 0);
       },
       true},
      {"a removed file", [](const fs::path& installed) { fs::remove(installed); }, false},
      {"a file no longer executable", [](const fs::path& installed) { ::chmod(installed.c_str(), 0644); }, false},
      {"a folder in its place",
       [](const fs::path& installed) {
         fs::remove(installed);
         fs::create_directory(installed);
         ::chmod(installed.c_str(), 0755);
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary folder, so one case's arrangement cannot leak into the
    // next.
    testing::TempDir dir;
    const fs::path installed = dir.write("bin/tessaline", "#!/bin/sh\n");
    ::chmod(installed.c_str(), 0755);
    c.arrange(installed);
    EXPECT_EQ(relaunch_program(installed), c.installed_runs ? installed : fs::path("/proc/self/exe")) << c.name;
  }
  // With no install path known at all, the running image is the only choice.
  EXPECT_EQ(relaunch_program(std::nullopt), fs::path("/proc/self/exe")) << "an install location never known";
}

TEST(InstalledExecutable, IsTheFileThisProcessRuns) {
  const auto installed = installed_executable();
  ASSERT_TRUE(installed);
  struct stat running {};
  struct stat named {};
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  ASSERT_EQ(::stat(installed->c_str(), &named), 0);
  // Comparing inode numbers shows it is the same file even when the two paths are spelled
  // differently, for example through a symlink.
  EXPECT_EQ(running.st_ino, named.st_ino);
  EXPECT_TRUE(installed->is_absolute());
}

}  // namespace
}  // namespace tessaline::platform
