// Where this stand-in keeps what launchd would keep in memory: which jobs are loaded, their
// supervisors' sockets, copies of their definitions, and the enabled flags.
//
// The directory is $XDG_RUNTIME_DIR/tessaline-launchctl (an absolute XDG_RUNTIME_DIR only),
// else .local/state/tessaline-launchctl in the user's home folder (HOME when absolute, else the
// account's): never a name in a shared folder such as /tmp, which another user could take
// first to deny the user control of their daemon. It is created with mode 0700 exactly, its
// missing parents in the home folder too; an existing one is used only when it is a real
// directory (not a symbolic link), owned by the user, with no group or other permission bits,
// so that nobody else can plant a socket or a definition in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/unique_fd.h"

namespace tessaline::launchctl {

// Where the directory lies, and whether its missing parents may be made (in the home folder).
struct StateDirPlace {
  std::filesystem::path path;
  bool make_parents = false;
};

// The directory's place given the values of XDG_RUNTIME_DIR and HOME (null when unset) and the
// account's home folder (empty when unknown). Fails when none of them is an absolute path.
Result<StateDirPlace> state_dir_place(const char* xdg_runtime_dir, const char* home, const std::string& account_home);

// Holds the state directory's lock; released when destroyed.
class StateLock {
 public:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class StateDir {
 public:
  // Creates `path` if it is missing (its parent must exist, unless `make_parents`), then
  // checks it as described above. The error names the directory and the reason.
  static Result<StateDir> open(const std::filesystem::path& path, uid_t uid, bool make_parents = false);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / std::string(name); }

  // The address of a socket in the directory, reached through the directory's own descriptor
  // ("/proc/self/fd/<n>/<name>"): short enough for sun_path wherever the directory lies, and
  // never through a path someone could swap after the check.
  std::string socket_address(std::string_view name) const;

  // Takes the lock that serialises every launchctl invocation on this directory: an exclusive
  // flock on its file "lock". Waits up to `wait` for a holder to finish, then fails.
  Result<StateLock> lock(std::chrono::milliseconds wait) const;

 private:
  StateDir(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace tessaline::launchctl
