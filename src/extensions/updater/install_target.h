// Whether the updater may replace the installed application at all. An install that belongs to
// the system's package manager, or that this user may not change, is left alone: replacing it
// would fight the package manager or fail half-way, so the user is told to update through the
// package manager instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "platform/package_manager.h"
#include "support/result.h"

namespace tessaline::updater {

// Who is asking: the effective user, group and supplementary groups of the process.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  static Identity of_process();
};

// Whether the permission bits of `info` give `who` write access (owner bits for the owner,
// else group bits for a member of the file's group, else the bits for others; with
// `and_search`, search (x) access too, as a folder needs for a rename in it). The bits decide
// for every user, the superuser included: a file made read-only on purpose stays untouched.
bool grants_write(const struct stat& info, const Identity& who, bool and_search);

// Succeeds when `executable` may be replaced: `packages` names no owner for it (a system
// without a package manager, or one that cannot answer, counts as not owning it), it is a
// regular file that `who` may write, in a folder that `who` may write and search, on a file
// system mounted read-write. Otherwise the error names the path and tells the user to update
// through the package manager. Blocks while the package manager runs: call it from a worker.
Result<void> check_replaceable(const std::filesystem::path& executable, platform::PackageManager& packages,
                               const Identity& who);

}  // namespace tessaline::updater
