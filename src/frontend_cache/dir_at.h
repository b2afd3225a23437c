// Directory work relative to an open directory that never follows a symbolic link found on
// disk: the bundle staging creates, moves and deletes only what it finds under the cache
// root, whatever someone may have planted there.
//
// Errors are errno values (0 never); callers turn them into text with os_error_text. Every
// descriptor is opened close-on-exec. Any thread; nothing is shared between calls.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

#include <tl/expected.hpp>

#include "support/unique_fd.h"

namespace tessaline::frontend_cache::dir_at {

// `name`, one path component, inside `parent` (a directory descriptor, or AT_FDCWD with a
// whole path), opened as a directory for reading. A symbolic link there fails with ELOOP, a
// file with ENOTDIR.
tl::expected<UniqueFd, int> open_dir(int parent, const std::string& name);

// The same, creating the directory when it is missing, with exactly `mode` whatever the umask
// (an existing directory keeps its own). `created` is set when this call made it.
tl::expected<UniqueFd, int> open_or_make_dir(int parent, const std::string& name, bool* created = nullptr,
                                             mode_t mode = 0755);

// Deletes `name` inside `parent` with everything below it. A symbolic link is deleted itself,
// never followed; a missing `name` is no error. Holds at most three descriptors however deep
// the tree. Stops at the first failure and gives it (ESTALE when a directory was moved away
// while being emptied); what was deleted until then stays deleted.
tl::expected<void, int> remove_tree(int parent, const std::string& name);

}  // namespace tessaline::frontend_cache::dir_at
