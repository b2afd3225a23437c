/*
 * Reads the st_mtim timespec of Linux's stat into a FileTime.
 */
#include "platform/os/file_time.h"

namespace tessaline::platform::os {

FileTime modification_time(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

}  // namespace tessaline::platform::os
