// Keeps a job's standard output and error files from filling the disk, and loses nothing on
// the way. The job writes into a pipe; the supervisor appends what arrives to the file, and
// before a write would take the file past the cap it moves the file to "<file>.1" (older
// generations shift to .2, .3, ...; the oldest is dropped) and starts a new one. No file ever
// holds more than the cap, however fast the job writes or however late the supervisor gets a
// core: a job that writes faster than that waits on the full pipe, as it would on a slow disk.
//
// Lines stay whole where they fit: a file ends at the last line feed before the cap, and only a
// single line longer than the cap is cut.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/bytes.h"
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
class LogSink {
 public:
  LogSink(std::filesystem::path file, LogRotation rotation);

  // Opens the file unless it is open already and still the one its path names (it may have
  // been removed or replaced since, by a user clearing the logs say); made before each start
  // of the job, as launchd opens a job's files when it starts it. Errors name the step and the
  // path.
  Result<void> ready();

  // Appends `bytes`, rotating as above. The file is opened for appending (created 0600, as a
  // job's output is its owner's business; an existing file keeps its mode) at the first write
  // and after each rotation, and again when ready() finds it replaced. Anything but
  // a regular file (/dev/null) is written to and never rotated. Errors name the step and the
  // path; the bytes of a failed write are dropped and the next write opens the file afresh.
  Result<void> write(ByteView bytes);

 private:
  Result<void> open();
  Result<void> rotate();
  Result<void> append(ByteView bytes);

  std::filesystem::path file_;
  LogRotation rotation_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool regular_ = true;
};

}  // namespace tessaline::launchctl
