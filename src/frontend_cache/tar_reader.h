// Unpacking a gzip-compressed tar stream into a directory, entry by entry, as the data comes:
// nothing of the unpacked content is held in memory beyond one buffer.
#pragma once

#include <cstdint>
#include <filesystem>

#include "frontend_cache/bundle.h"
#include "support/bytes.h"
#include "support/result.h"

namespace tessaline::frontend_cache {

struct UnpackStats {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
};

// Reads `archive` (one gzip member holding ustar, pax "x" and GNU "L"/"K" headers) and
// creates its directories and regular files under `destination`, which must exist, with the
// archive's permission bits (masked to 0777) and modification times. Errors, in the texts of
// the bundle staging: "unsafe bundle entry path: <path>", "unsupported bundle entry type:
// <name>", "failed to unpack <path>: <text>", the limits' texts, and gzip or tar format errors.
// Files are created without following any symbolic link, so nothing on disk can redirect a
// write outside `destination`.
Result<UnpackStats> unpack_tar_gz(ByteView archive, const std::filesystem::path& destination,
                                  const UnpackLimits& limits);

}  // namespace tessaline::frontend_cache
