/*
 * Decides whether the running executable may be replaced in place. Identity::of_process collects
 * the effective user and groups. grants_write applies the Unix rule that picks one class of
 * permission bits. check_replaceable asks the package manager first, then checks the file, its
 * folder and the mount flags of the folder's file system. It returns the first reason found.
 */
#include "extensions/updater/install_target.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessaline::updater {
namespace fs = std::filesystem;

namespace {

std::string use_package_manager(const fs::path& executable, std::string_view why) {
  return "cannot update " + executable.native() + ": " + std::string(why) +
         "; update the application through the system's package manager instead";
}

}  // namespace

Identity Identity::of_process() {
  Identity who{::geteuid(), ::getegid(), {}};
  // With a size of 0, getgroups only returns the count.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    who.groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, who.groups.data());
    // The group list can change between the two calls, so the size is trimmed to what the second
    // call filled. A failure (-1) leaves the list empty.
    who.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return who;
}

bool grants_write(const struct stat& info, const Identity& who, bool and_search) {
  mode_t write = S_IWOTH;
  mode_t search = S_IXOTH;
  // Only one class applies. An owner gets the owner bits even when the group bits would grant
  // more: with mode 0070, the owner is refused.
  if (info.st_uid == who.uid) {
    write = S_IWUSR;
    search = S_IXUSR;
  } else if (info.st_gid == who.gid ||
             std::find(who.groups.begin(), who.groups.end(), info.st_gid) != who.groups.end()) {
    write = S_IWGRP;
    search = S_IXGRP;
  }
  return (info.st_mode & write) != 0 && (!and_search || (info.st_mode & search) != 0);
}

Result<void> check_replaceable(const fs::path& executable, platform::PackageManager& packages, const Identity& who) {
  // A package manager that says nothing leaves the decision to the permission checks below.
  if (auto owner = packages.owner_of(executable)) {
    return Err(use_package_manager(executable, "it was installed by " + *owner));
  }

  struct stat file {};
  // stat follows symlinks, so the file checked is the one the path finally names.
  if (::stat(executable.c_str(), &file) != 0)
    return Err("cannot update " + executable.native() + ": " + os_error_text(errno));
  if (!S_ISREG(file.st_mode)) return Err("cannot update " + executable.native() + ": it is not a regular file");
  if (!grants_write(file, who, false)) return Err(use_package_manager(executable, "it is read-only for this user"));

  const fs::path folder = executable.parent_path();
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0)
    return Err("cannot update " + executable.native() + ": " + os_error_text(errno));
  if (!grants_write(dir, who, true)) {
    return Err(use_package_manager(executable, "its folder " + folder.native() + " is read-only for this user"));
  }
  struct statvfs mount {};
  // A failed statvfs does not refuse the install. Only a successful answer that carries ST_RDONLY
  // does.
  if (::statvfs(folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) {
    return Err(use_package_manager(executable, "it is on a read-only file system"));
  }
  return {};
}

}  // namespace tessaline::updater
