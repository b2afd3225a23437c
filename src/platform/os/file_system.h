// Getting written files onto the disk. Part of the OS layer: plain standard types only.
#pragma once

namespace tessaline::platform::os {

// Pushes every file written so far on the file system that holds the open folder `dir_fd`,
// renames included, to stable storage, so that nothing written before comes back empty after
// a power cut. Blocks until the disk has it: call it from a worker. Returns 0, or the errno
// value of the failure.
int flush_file_system(int dir_fd);

}  // namespace tessaline::platform::os
