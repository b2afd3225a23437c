/*
 * Finds, opens and locks the per-user state directory. state_dir_place picks the path;
 * StateDir::open creates the directory if needed, opens it without following a link, and checks
 * the open descriptor rather than the path, so the checks hold for the directory kept open.
 * socket_address and lock then reach the directory through that descriptor.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "support/files.h"

namespace tessaline::launchctl {
namespace fs = std::filesystem;

Result<StateDirPlace> state_dir_place(const char* xdg_runtime_dir, const char* home, const std::string& account_home) {
  // The XDG rules ignore a relative runtime directory; so does this, and a relative home too.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    return StateDirPlace{fs::path(xdg_runtime_dir) / "tessaline-launchctl", false};
  }
  // With HOME unset or relative and account home /home/u, the result is
  // /home/u/.local/state/tessaline-launchctl, with its parents made.
  const std::string base = home != nullptr && home[0] == '/' ? std::string(home) : account_home;
  if (base.empty() || base[0] != '/') {
    return Err(std::string("no place for the state directory: XDG_RUNTIME_DIR is unset and no home folder is known"));
  }
  return StateDirPlace{fs::path(base) / ".local" / "state" / "tessaline-launchctl", true};
}

Result<StateDir> StateDir::open(const fs::path& path, uid_t uid, bool make_parents) {
  const auto refuse = [&](const std::string& why) {
    return Err("refusing the state directory " + path.string() + ": " + why);
  };
  if (make_parents) {
    if (auto made = create_private_folders(path.parent_path()); !made) {
      return Err("cannot create the state directory " + path.string() + ": " + made.error());
    }
  }
  // EEXIST is accepted here; whether the existing entry will do is decided after opening it.
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return Err("cannot create the state directory " + path.string() + ": " + os_error_text(errno));
  }
  // O_NOFOLLOW: a link in the last component fails (ELOOP) instead of being followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // With O_DIRECTORY a link reads as "not a directory"; say which it is.
      struct stat link {};
      const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      return refuse(is_link ? "it is a symbolic link" : "it is not a directory");
    }
    return Err("cannot open the state directory " + path.string() + ": " + os_error_text(errno));
  }
  // A umask may have taken the owner's own bits; it never adds any.
  if (made && ::fchmod(fd.get(), 0700) != 0) {
    return Err("cannot create the state directory " + path.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err("cannot inspect " + path.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory");
  if (st.st_uid != uid) {
    return refuse("it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid));
  }
  // Mode 0750 fails, since 0750 & 077 is 050, and the message shows 0750.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("its mode ") + mode + " lets others in (0700 is needed)");
  }
  return StateDir(path, std::move(fd));
}

std::string StateDir::socket_address(std::string_view name) const {
  // The address stays valid only while this StateDir keeps its descriptor open.
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

Result<StateLock> StateDir::lock(std::chrono::milliseconds wait) const {
  // Opened through the directory descriptor; O_NOFOLLOW refuses a link named "lock".
  UniqueFd fd(::openat(fd_.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Err("cannot open " + file("lock").string() + ": " + os_error_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A non-blocking try every 10 ms bounds the wait by the deadline; EINTR just tries again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return StateLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Err("cannot lock " + file("lock").string() + ": " + os_error_text(errno));
    }
    // Checked after a failed try, so even a wait of zero makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err("the state directory " + path_.string() + " stayed busy (another launchctl holds its lock)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessaline::launchctl
