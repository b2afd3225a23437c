/*
 * Parses the rotation settings and implements LogSink. write() first calls ready(), which reopens
 * the file when its path now names another file, then appends while bytes fit under the cap and
 * calls rotate() when they do not. rotate() shifts the numbered generations and reopens through
 * open(), which sets size_ from the new file's length; append() then keeps size_ in step with each
 * write.
 */
#include "log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/files.h"

namespace tessaline::launchctl {
namespace {

// Appends ".<n>" to the whole name: out.log and 2 give out.log.2.
std::filesystem::path generation(const std::filesystem::path& file, int n) {
  return std::filesystem::path(file.native() + "." + std::to_string(n));
}

std::string failed(const char* step, const std::filesystem::path& path, int errnum) {
  return std::string(step) + " " + path.string() + ": " + os_error_text(errnum);
}

}  // namespace

std::uint64_t log_cap_bytes(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultLogCapBytes;
  char* end = nullptr;
  errno = 0;
  const unsigned long long bytes = std::strtoull(value, &end, 10);
  // strtoull accepts a leading minus and negates the value, so '-' is tested on its own; "4096"
  // gives 4096, while "4k", "0" or "-1" give the default.
  if (errno != 0 || *end != '\0' || *value == '-' || bytes < 1 || bytes > (1ULL << 30)) return kDefaultLogCapBytes;
  return bytes;
}

int log_generations(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultLogGenerations;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  // "5" gives 5; "21", "0" or "x" give the default 3.
  if (errno != 0 || *end != '\0' || n < 1 || n > 20) return kDefaultLogGenerations;
  return static_cast<int>(n);
}

LogSink::LogSink(std::filesystem::path file, LogRotation rotation) : file_(std::move(file)), rotation_(rotation) {}

Result<void> LogSink::open() {
  fd_.reset(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd_) return Err(failed("open", file_, errno));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    const int error = errno;
    fd_.reset();
    return Err(failed("stat", file_, error));
  }
  regular_ = S_ISREG(st.st_mode);
  // Only a regular file's size is tracked; any other file is never rotated.
  size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

Result<void> LogSink::rotate() {
  fd_.reset();
  // Oldest first, so that each rename lands on a name already moved away; the oldest is
  // replaced by the one before it.
  for (int n = rotation_.generations - 1; n >= 1; --n) {
    // ENOENT means that generation does not exist yet, as before the file has rotated that often.
    // With 3 generations: .2 goes to .3, .1 to .2, then the file to .1.
    if (::rename(generation(file_, n).c_str(), generation(file_, n + 1).c_str()) != 0 && errno != ENOENT) {
      return Err(failed("rotate", generation(file_, n), errno));
    }
  }
  if (::rename(file_.c_str(), generation(file_, 1).c_str()) != 0 && errno != ENOENT) {
    return Err(failed("rotate", file_, errno));
  }
  return open();
}

Result<void> LogSink::append(ByteView bytes) {
  if (auto written = write_all(fd_.get(), bytes); !written) {
    // Closing on failure makes the next ready() open the file afresh.
    fd_.reset();
    return Err("write " + file_.string() + ": " + written.error());
  }
  size_ += bytes.size();
  return {};
}

Result<void> LogSink::ready() {
  if (fd_) {
    struct stat named {};
    struct stat held {};
    // Both inode and device must match, since an inode number alone may repeat on another file
    // system.
    if (::stat(file_.c_str(), &named) == 0 && ::fstat(fd_.get(), &held) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      return {};
    }
    fd_.reset();
  }
  return open();
}

Result<void> LogSink::write(ByteView bytes) {
  if (auto opened = ready(); !opened) return opened;
  if (!regular_) return append(bytes);
  const std::uint64_t cap = rotation_.cap_bytes;
  while (!bytes.empty()) {
    // With cap 100 and size_ 90, room is 10; a file already past the cap gives 0.
    const std::uint64_t room = size_ < cap ? cap - size_ : 0;
    if (bytes.size() <= room) return append(bytes);
    // What fits, up to its last line feed; a line that would not fit goes to the next file.
    const auto fits = bytes.first(static_cast<std::size_t>(room));
    const auto line_end = std::find(fits.rbegin(), fits.rend(), std::uint8_t{'\n'});
    // take counts the bytes up to and including the last line feed within fits, and 0 when there
    // is none.
    std::size_t take = static_cast<std::size_t>(fits.rend() - line_end);
    // A line longer than a whole file is cut at the cap rather than never written.
    if (take == 0 && size_ == 0) take = fits.size();
    if (take > 0) {
      if (auto written = append(bytes.first(take)); !written) return written;
      bytes = bytes.subspan(take);
    }
    // Also reached when take is 0 and the file already holds data, so the pending line starts in a
    // fresh file.
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  return {};
}

}  // namespace tessaline::launchctl
