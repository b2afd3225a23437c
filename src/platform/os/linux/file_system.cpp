#include "platform/os/file_system.h"

#include <unistd.h>

#include <cerrno>

namespace tessaline::platform::os {

// One syncfs covers the whole tree at once; an fsync per file of a bundle of hundreds of files
// would cost as many disk flushes.
int flush_file_system(int dir_fd) { return ::syncfs(dir_fd) == 0 ? 0 : errno; }

}  // namespace tessaline::platform::os
