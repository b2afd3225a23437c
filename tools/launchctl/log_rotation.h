// Keeps a job's standard output and error files from filling the disk: past a cap, a file's
// content moves to "<file>.1" (older generations shift to .2, .3, ...; the oldest is dropped)
// and the file itself is emptied in place. The job keeps writing through the descriptor it was
// started with: the supervisor opens these files with O_APPEND, so after the truncation every
// write lands at the new end instead of at the old offset (which would leave a hole the size
// of the old file).
//
// The copy is made ahead: once a file is past half the cap, each look copies what is new into
// a hidden ".<name>.next" beside it, so that at the cap only the last few bytes remain to copy
// before the truncation. The file then stops growing within moments of reaching the cap, even
// while the job writes fast. Writes that land between the last look at the file's size and
// the truncation (the copy of the few bytes before it) are lost, whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "support/result.h"
#include "support/unique_fd.h"

namespace tessaline::launchctl {

inline constexpr std::uint64_t kDefaultLogCapBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultLogGenerations = 3;

// Tests only, read by launchctl from its own environment and handed to the supervisors it
// starts: a cap in bytes (1 .. 1 GiB) and a number of generations (1 .. 20). Unset or any other
// value gives the defaults.
inline constexpr const char* kLogCapVariable = "TESSALINE_LAUNCHCTL_TEST_LOG_CAP_BYTES";
inline constexpr const char* kLogGenerationsVariable = "TESSALINE_LAUNCHCTL_TEST_LOG_GENERATIONS";
std::uint64_t log_cap_bytes(const char* value);
int log_generations(const char* value);

struct LogRotation {
  std::uint64_t cap_bytes = kDefaultLogCapBytes;
  int generations = kDefaultLogGenerations;
};

// One output file of a job. Used by the supervisor's one thread only.
class RotatingLog {
 public:
  RotatingLog(std::filesystem::path file, LogRotation rotation);

  // Looks at the file: copies what is new ahead once it is past half the cap, and rotates it
  // when it has reached the cap; gives whether it rotated. A missing file or anything but a
  // regular file (/dev/null) is left alone. The copies are made 0600: a job's output is its
  // owner's business. Errors name the step and the path; the next look starts the copy afresh.
  Result<bool> check();

  // Removes the copy made ahead (the job is gone; the next supervisor starts its own).
  void abandon();

 private:
  Result<bool> check_open(int live);

  std::filesystem::path file_;
  std::filesystem::path next_;  // the copy made ahead
  LogRotation rotation_;
  UniqueFd copy_;
  std::uint64_t copied_ = 0;  // bytes of the file in copy_
  dev_t device_ = 0;          // the file copied, so that a replaced file is copied anew
  ino_t inode_ = 0;
};

}  // namespace tessaline::launchctl
