// The modification time of a stat() result: the field that holds it is named differently from
// one system to the next. Part of the OS layer: plain standard types only.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tessaline::platform::os {

struct FileTime {
  std::int64_t seconds;      // since the epoch
  std::int64_t nanoseconds;  // 0 to 999,999,999, as fine as the file system keeps it
};

// The last modification of the file that `st` describes. Any thread.
FileTime modification_time(const struct stat& st);

}  // namespace tessaline::platform::os
