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
  std::uint64_t files = 0;        // regular files written (one written twice counts twice)
  std::uint64_t directories = 0;  // directories made, by an entry or as a missing parent
  std::uint64_t bytes = 0;        // file data written
};

// Reads `archive` (one gzip member holding ustar, pax "x" and GNU "L"/"K" headers) and
// creates its directories and regular files under `destination`, which must exist. Files get
// the archive's permission bits masked to 0755 (never group or other writable, never setuid,
// setgid or sticky) and its modification times (pax "mtime" with its fraction, else the
// header's). A directory entry gets its bits masked the same way plus 0700 for the owner; a
// directory made only as a missing parent gets 0755. The umask plays no part. Directories get
// no time of their own.
//
// Errors, in the texts of the bundle staging: "unsafe bundle entry path: <path>" (absolute, a
// ".." component, or a NUL byte; "." components are fine), "unsupported bundle entry type:
// <name>" (every type but file and directory; pax GNU.sparse.* records count as "GNUSparse"),
// "failed to unpack <path>: <os text>" for a file, the bare OS text for a directory, the
// limits' texts (UnpackLimits), and gzip or tar format errors ("invalid gzip data: ...",
// "gzip data ends early", "invalid tar header at byte N: ...", "invalid pax header at byte N:
// ...", "tar stream ends inside entry <path>"). Paths in messages have NUL and bytes that are
// not UTF-8 replaced by U+FFFD. What was created before an error stays.
//
// Where an archive ends: at the first all-zero header block, or where the tar stream stops
// cleanly between entries. Nothing after the end marker is read (more entries, garbage, a
// second gzip member); without a marker, input after the gzip member is refused.
// A later file of the same path replaces the earlier one (it is deleted and made anew, never
// written through); a file where a directory is, or a directory where a file is, fails.
// Every path component is opened with O_NOFOLLOW, relative to the directory above it, so a
// symbolic link found on disk fails the entry ("Not a directory") instead of redirecting a
// write outside `destination`; `destination` itself must not be a link. Paths longer than
// 4096 bytes fail with "File name too long"; pax and GNU name records are limited to 64 KiB.
// Blocks the calling thread; any thread; one call per destination at a time.
Result<UnpackStats> unpack_tar_gz(ByteView archive, const std::filesystem::path& destination,
                                  const UnpackLimits& limits);

}  // namespace tessaline::frontend_cache
