#include "frontend_cache/dir_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace tessaline::frontend_cache::dir_at {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// One directory on the way down: its name in the level above, its identity (to recognise it
// again when climbing back through ".."), and its sub-directories still to delete.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  bool scanned = false;
  std::vector<std::string> subdirectories;
};

// Deletes every entry of `dir` that is not a directory and lists the directories. Reading
// the names first and descending afterwards keeps one directory stream open at a time.
tl::expected<void, int> scan(int dir, Level& level) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  DirStream stream(::fdopendir(fd));
  if (!stream) {
    const int error = errno;
    ::close(fd);
    return tl::unexpected(error);
  }
  for (errno = 0; const dirent* entry = ::readdir(stream.get()); errno = 0) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(errno);
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      level.subdirectories.push_back(name);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return tl::unexpected(errno);
    }
  }
  if (errno != 0) return tl::unexpected(errno);
  level.scanned = true;
  return {};
}

tl::expected<Level, int> identify(int fd, std::string name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
  return Level{std::move(name), st.st_dev, st.st_ino, false, {}};
}

}  // namespace

tl::expected<UniqueFd, int> open_dir(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  return UniqueFd(fd);
}

tl::expected<UniqueFd, int> open_or_make_dir(int parent, const std::string& name, bool* created, mode_t mode) {
  if (created) *created = false;
  auto dir = open_dir(parent, name);
  if (dir || dir.error() != ENOENT) return dir;
  // Made owner-only, then given its mode through the descriptor: a umask of 0 must not leave
  // even a moment in which others could write into it.
  bool made = false;
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return tl::unexpected(errno);
  }
  dir = open_dir(parent, name);
  if (!dir) return dir;
  if (made) {
    if (::fchmod(dir->get(), mode) != 0) return tl::unexpected(errno);
    if (created) *created = true;
  }
  return dir;
}

tl::expected<void, int> remove_tree(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return tl::unexpected(errno);
    return {};
  }

  auto top = open_dir(parent, name);
  if (!top) return tl::unexpected(top.error());
  UniqueFd current = std::move(*top);
  auto first = identify(current.get(), name);
  if (!first) return tl::unexpected(first.error());
  // Deep trees are walked without a descriptor per level: the way back up is "..", checked
  // against the identity recorded on the way down, so a directory moved meanwhile stops the
  // removal instead of leading it elsewhere.
  std::vector<Level> levels{std::move(*first)};
  while (true) {
    Level& level = levels.back();
    if (!level.scanned) {
      if (auto scanned = scan(current.get(), level); !scanned) return scanned;
    }
    if (!level.subdirectories.empty()) {
      std::string child_name = std::move(level.subdirectories.back());
      level.subdirectories.pop_back();
      auto child = open_dir(current.get(), child_name);
      if (!child) {
        if (child.error() == ENOENT) continue;
        return tl::unexpected(child.error());
      }
      auto child_level = identify(child->get(), std::move(child_name));
      if (!child_level) return tl::unexpected(child_level.error());
      levels.push_back(std::move(*child_level));
      current = std::move(*child);
      continue;
    }
    // Everything below `level` is gone: climb and delete it.
    if (levels.size() == 1) {
      current.reset();
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return tl::unexpected(errno);
      return {};
    }
    auto up = open_dir(current.get(), "..");
    if (!up) return tl::unexpected(up.error());
    const Level& above = levels[levels.size() - 2];
    struct stat up_st {};
    if (::fstat(up->get(), &up_st) != 0) return tl::unexpected(errno);
    if (up_st.st_dev != above.dev || up_st.st_ino != above.ino) return tl::unexpected(ESTALE);
    if (::unlinkat(up->get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return tl::unexpected(errno);
    levels.pop_back();
    current = std::move(*up);
  }
}

}  // namespace tessaline::frontend_cache::dir_at
