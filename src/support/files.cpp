#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tessaline {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The kernel's own limit on links followed in one lookup (ELOOP beyond it).
constexpr int kMaxLinkHops = 40;
// Attempts at a fresh temporary name before giving up; each collides only with a file left
// by someone else, so more than one is already rare.
constexpr int kTempNameAttempts = 64;
// Room left for the prefix and suffix of a temporary name within NAME_MAX (255).
constexpr std::size_t kMaxTempStem = 200;

std::string fail_text(std::string_view what, const fs::path& path, int errnum) {
  return std::string(what) + " " + path.string() + ": " + os_error_text(errnum);
}

template <class Buffer>
FileResult<Buffer> read_whole(const fs::path& path, std::optional<std::size_t> limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(FileError::from_errno(errno));
  Buffer out;
  struct stat st {};
  // One byte beyond the size lets the read that sees the end fit without growing the buffer.
  const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  out.resize(sized ? static_cast<std::size_t>(st.st_size) + 1 : kReadChunk);
  // With a limit, never more than one byte past it is read: enough to tell that it is exceeded.
  if (limit) out.resize(std::min(out.size(), *limit + 1));
  std::size_t used = 0;
  for (;;) {
    if (limit && used > *limit) return tl::unexpected(FileError::from_errno(EFBIG));
    if (used == out.size()) out.resize(limit ? std::min(out.size() * 2, *limit + 1) : out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return tl::unexpected(FileError::from_errno(errno));
    }
  }
  out.resize(used);
  return out;
}

// The file that replacing `path` must change: `path` with the links at its end followed, and
// what lstat said about it (nothing when it does not exist yet).
struct ReplaceTarget {
  fs::path path;
  std::optional<struct stat> existing;
};

Result<ReplaceTarget> resolve_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing folder on the way shows up, with its own text, when the temporary file
      // cannot be created there.
      if (errno == ENOENT) return ReplaceTarget{current, std::nullopt};
      return Err(fail_text("inspect", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) return ReplaceTarget{current, st};
    if (hops == kMaxLinkHops) return Err(fail_text("follow the links from", path, ELOOP));
    std::error_code ec;
    const fs::path link = fs::read_symlink(current, ec);
    if (ec) return Err(fail_text("read the link", current, ec.value()));
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(10, '\0');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

// The temporary file of one replace, in the folder `dir` (a descriptor the caller keeps open):
// removed when it goes out of scope unless it was renamed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  Result<void> create(int dir, const fs::path& dir_path, const fs::path& target, mode_t mode) {
    const std::string stem = target.filename().string().substr(0, kMaxTempStem);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string candidate = "." + stem + ".tmp-" + random_suffix();
      const int fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        dir_ = dir;
        name_ = std::move(candidate);
        path_ = dir_path / name_;
        return {};
      }
      if (errno != EEXIST) return Err(fail_text("create a temporary file in", dir_path, errno));
    }
    return Err(fail_text("create a temporary file in", dir_path, EEXIST));
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  // Hands the descriptor over to finish_replacement.
  UniqueFd take_fd() { return std::move(fd_); }

  // The file now has another name; nothing is left to remove.
  void renamed() { name_.clear(); }

 private:
  int dir_ = -1;
  std::string name_;
  fs::path path_;
  UniqueFd fd_;
};

}  // namespace

Result<void> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, ReplacementFailure> finish_replacement(UniqueFd file, int folder, const fs::path& temporary,
                                                          const fs::path& target, std::optional<mode_t> mode) {
  using Step = ReplacementFailure::Step;
  const auto failed = [](Step step) { return tl::unexpected(ReplacementFailure{step, errno}); };
  if (::fsync(file.get()) != 0) return failed(Step::sync);
  if (mode && ::fchmod(file.get(), *mode & 07777) != 0) return failed(Step::mode);
  // After fsync, close has nothing left to report but EINTR, which leaves the descriptor closed.
  if (::close(file.release()) != 0 && errno != EINTR) return failed(Step::close);
  if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) return failed(Step::rename);
  // Opened afresh for reading: `folder` may be a path-only descriptor, which cannot be synced.
  const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable || (::fsync(readable.get()) != 0 && errno != EINVAL)) return failed(Step::sync_folder);
  return {};
}

FileError FileError::from_errno(int errnum) {
  return FileError(errnum == ENOENT ? Kind::missing : Kind::failed, os_error_text(errnum));
}

FileResult<Bytes> read_file(const fs::path& path, std::optional<std::size_t> limit) {
  return read_whole<Bytes>(path, limit);
}

FileResult<std::string> read_file_text(const fs::path& path, std::optional<std::size_t> limit) {
  return read_whole<std::string>(path, limit);
}

struct FileReplacement::State {
  fs::path target;
  fs::path dir;
  UniqueFd dir_fd;
  TempFile temp;
  bool done = false;
};

FileReplacement::FileReplacement(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;  // the TempFile removes what was not renamed

Result<FileReplacement> FileReplacement::begin(const fs::path& path, std::optional<mode_t> mode) {
  auto target = resolve_target(path);
  if (!target) return Err(target.error());
  auto state = std::make_unique<State>();
  state->target = target->path;
  state->dir = target->path.has_parent_path() ? target->path.parent_path() : fs::path(".");
  // A path-only descriptor: a folder its owner may write to but not list still takes the file.
  state->dir_fd.reset(::open(state->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!state->dir_fd) return Err(fail_text("create a temporary file in", state->dir, errno));

  // Bits that must come out exactly are set with fchmod, which the umask does not touch.
  std::optional<mode_t> exact = mode;
  if (!exact && target->existing) exact = target->existing->st_mode;
  const mode_t bits = exact ? (*exact & 07777) : 0644;
  if (auto r = state->temp.create(state->dir_fd.get(), state->dir, state->target, bits); !r) return Err(r.error());
  if (exact && ::fchmod(state->temp.fd(), bits) != 0) {
    return Err(fail_text("set the mode of", state->temp.path(), errno));
  }
  return FileReplacement(std::move(state));
}

Result<void> FileReplacement::write(ByteView bytes) {
  if (state_->done) return Err("write " + state_->target.string() + ": the replacement is over");
  if (auto r = write_all(state_->temp.fd(), bytes); !r) {
    return Err("write " + state_->temp.path().string() + ": " + r.error());
  }
  return {};
}

int FileReplacement::fd() const { return state_->temp.fd(); }
const fs::path& FileReplacement::temporary_path() const { return state_->temp.path(); }
const fs::path& FileReplacement::target() const { return state_->target; }

Result<void> FileReplacement::commit() {
  State& s = *state_;
  if (s.done) return Err("replace " + s.target.string() + ": the replacement is over");
  s.done = true;
  const fs::path temporary = s.temp.path();
  auto finished =
      finish_replacement(s.temp.take_fd(), s.dir_fd.get(), s.temp.name(), s.target.filename(), std::nullopt);
  if (finished) {
    s.temp.renamed();
    return {};
  }
  using Step = ReplacementFailure::Step;
  const std::string os_text = os_error_text(finished.error().errnum);
  switch (finished.error().step) {
    case Step::sync:
      return Err("sync " + temporary.string() + ": " + os_text);
    case Step::mode:
      return Err("set the mode of " + temporary.string() + ": " + os_text);
    case Step::close:
      return Err("close " + temporary.string() + ": " + os_text);
    case Step::rename:
      return Err("rename " + temporary.string() + " to " + s.target.string() + ": " + os_text);
    case Step::sync_folder:
      s.temp.renamed();
      return Err("sync the folder " + s.dir.string() + " (the new content of " + s.target.string() +
                 " is in place but may not survive a power cut): " + os_text);
  }
  return Err("replace " + s.target.string() + ": " + os_text);
}

Result<void> atomic_replace(const fs::path& path, ByteView bytes, std::optional<mode_t> mode) {
  auto replacement = FileReplacement::begin(path, mode);
  if (!replacement) return Err(replacement.error());
  if (auto r = replacement->write(bytes); !r) return r;
  return replacement->commit();
}

Result<void> create_private_folders(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits from the owner; it never adds any, so the folder was
      // never open to others on the way to its mode.
      const UniqueFd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || ::fchmod(made.get(), 0700) != 0) return Err(os_error_text(errno));
      continue;
    }
    if (errno != EEXIST) return Err(os_error_text(errno));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return Err(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
  }
  return {};
}

Result<bool> write_if_changed(const fs::path& path, ByteView bytes, std::optional<mode_t> mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A file of another size, or with another mode than asked for, needs writing anyway.
    const bool same_mode = !mode || (st.st_mode & 07777) == (*mode & 07777);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size() && same_mode) {
      auto current = read_file(path);
      if (!current && !current.error().missing()) return Err("read " + path.string() + ": " + current.error().text());
      if (current && std::equal(current->begin(), current->end(), bytes.begin(), bytes.end())) return false;
    }
  } else if (errno != ENOENT) {
    return Err(fail_text("inspect", path, errno));
  }
  if (auto r = atomic_replace(path, bytes, mode); !r) return Err(r.error());
  return true;
}

}  // namespace tessaline
