// An owned file descriptor. Header-only, so that code compiled on its own for the fuzz
// targets (the scheme handler's sources) can hold descriptors without linking the library.
//
// Not thread-safe: one owner at a time, like any other value. Whoever opens a descriptor for
// it opens it with O_CLOEXEC, so that no process started meanwhile inherits it.
#pragma once

#include <unistd.h>

namespace tessaline {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`; a negative value means "nothing owned".
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned by this object; -1 when empty.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing: the caller closes the returned descriptor (-1 when
  // empty). The object is empty afterwards.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor, if any, and takes `fd` instead. A close error is not
  // reported: Linux frees the descriptor even then, and retrying after EINTR could close a
  // descriptor another thread has just been given. Code that must know whether the data
  // reached the disk calls fsync first and checks that.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tessaline
