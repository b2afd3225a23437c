#include "log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

namespace tessaline::launchctl {
namespace {

// How long a rotation waits for the line in the file's last bytes to be finished.
constexpr std::chrono::milliseconds kLineWait{50};

std::filesystem::path generation(const std::filesystem::path& file, int n) {
  return std::filesystem::path(file.native() + "." + std::to_string(n));
}

std::string failed(const char* step, const std::filesystem::path& path, int errnum) {
  return std::string(step) + " " + path.string() + ": " + os_error_text(errnum);
}

// Appends bytes [from_offset, limit) of `from`, or up to its end if that comes first, to `to`;
// gives the offset reached.
Result<std::uint64_t> copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t limit,
                                 const std::filesystem::path& target) {
  auto in = static_cast<loff_t>(from_offset);
  for (;;) {
    if (static_cast<std::uint64_t>(in) >= limit) return static_cast<std::uint64_t>(in);
    const ssize_t copied = ::copy_file_range(from, &in, to, nullptr, limit - static_cast<std::uint64_t>(in), 0);
    if (copied > 0) continue;
    if (copied == 0) return static_cast<std::uint64_t>(in);
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return Err(failed("copy to", target, errno));
    }
    break;  // a file system that cannot: by hand from where it stopped
  }
  char buffer[64 * 1024];
  for (;;) {
    const std::uint64_t left = limit - static_cast<std::uint64_t>(in);
    if (left == 0) return static_cast<std::uint64_t>(in);
    const ssize_t got = ::pread(from, buffer, std::min<std::uint64_t>(sizeof buffer, left), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(failed("read for", target, errno));
    if (got == 0) return static_cast<std::uint64_t>(in);
    in += got;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return Err(failed("copy to", target, errno));
      done += wrote;
    }
  }
}

}  // namespace

std::uint64_t log_cap_bytes(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultLogCapBytes;
  char* end = nullptr;
  errno = 0;
  const unsigned long long bytes = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || *value == '-' || bytes < 1 || bytes > (1ULL << 30)) return kDefaultLogCapBytes;
  return bytes;
}

int log_generations(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultLogGenerations;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > 20) return kDefaultLogGenerations;
  return static_cast<int>(n);
}

RotatingLog::RotatingLog(std::filesystem::path file, LogRotation rotation)
    : file_(std::move(file)),
      next_(file_.parent_path() / ("." + file_.filename().native() + ".next")),
      rotation_(rotation) {}

void RotatingLog::abandon() {
  if (copy_) ::unlink(next_.c_str());
  copy_.reset();
  copied_ = 0;
}

Result<bool> RotatingLog::check() {
  // Not O_APPEND: nothing is written through it, and ftruncate needs only a writable descriptor.
  const UniqueFd live(::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!live) {
    if (errno == ENOENT || errno == ENXIO || errno == ELOOP) return false;
    return Err(failed("open", file_, errno));
  }
  auto rotated = check_open(live.get());
  if (!rotated) abandon();
  return rotated;
}

Result<bool> RotatingLog::check_open(int live) {
  struct stat info {};
  if (::fstat(live, &info) != 0) return Err(failed("stat", file_, errno));
  if (!S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Emptied or replaced by someone else since the copy began: it no longer matches.
  if (copy_ && (size < copied_ || info.st_dev != device_ || info.st_ino != inode_)) abandon();
  if (size < rotation_.cap_bytes / 2 && !copy_) return false;

  if (!copy_) {
    // A copy left by a supervisor that ended without removing it is of no use.
    if (::unlink(next_.c_str()) != 0 && errno != ENOENT) return Err(failed("remove", next_, errno));
    copy_.reset(::open(next_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!copy_) return Err(failed("create", next_, errno));
    copied_ = 0;
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  auto reached = copy_range(live, copied_, copy_.get(), size, next_);
  if (!reached) return Err(reached.error());
  copied_ = *reached;
  if (size < rotation_.cap_bytes) return false;

  // At the cap: what came since the look above, then the truncation at once. A write that
  // crosses a page shows its first part in the file's size before the rest is in (and the
  // writer may be preempted in between); the truncation waits for the write, so a copy that
  // stopped there would keep the first part and lose the rest: a torn line. So the copy goes
  // on until it ends at a line feed, or kLineWait has passed (output that is not made of
  // lines, or a last line still unfinished); whatever is written after that last look is lost
  // whole.
  const auto give_up = std::chrono::steady_clock::now() + kLineWait;
  for (;;) {
    struct stat now {};
    if (::fstat(live, &now) != 0) return Err(failed("stat", file_, errno));
    const auto grown = static_cast<std::uint64_t>(now.st_size);
    const bool moved = grown > copied_;
    reached = copy_range(live, copied_, copy_.get(), grown, next_);
    if (!reached) return Err(reached.error());
    copied_ = *reached;
    char last = '\n';
    if (copied_ > 0 && ::pread(live, &last, 1, static_cast<off_t>(copied_ - 1)) != 1) last = '\n';
    if (last == '\n' || std::chrono::steady_clock::now() >= give_up) break;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (::ftruncate(live, 0) != 0) return Err(failed("truncate", file_, errno));
  copy_.reset();
  copied_ = 0;

  // Oldest first: .N-1 over .N, ..., .1 over .2; a missing generation is skipped. The copy
  // then becomes .1.
  for (int n = rotation_.generations - 1; n >= 1; --n) {
    if (::rename(generation(file_, n).c_str(), generation(file_, n + 1).c_str()) != 0 && errno != ENOENT) {
      return Err(failed("rename", generation(file_, n), errno));
    }
  }
  if (::rename(next_.c_str(), generation(file_, 1).c_str()) != 0) return Err(failed("rename", next_, errno));
  return true;
}

}  // namespace tessaline::launchctl
