/*
 * Builds a throwaway home holding a few user files, a "docs-link" symlink, an "outside" folder and
 * the parent of the cache root, then points HOME and the working directory into it; the destructor
 * puts both back. tree_listing writes one line per entry, sorted by relative path. Two listings
 * are equal only when every mode, size, modification time, digest and link target matches.
 * listing_outside_root runs it over the home with the cache root left out.
 */
#include "cache_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "support/files.h"
#include "support/sha256.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

CacheHome::CacheHome() {
  // had_home_ records whether HOME was set at all, so the destructor can unset it instead of
  // setting it to an empty value.
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = home;
  }
  dir_.write(".bashrc", "export PATH=$PATH\n");
  dir_.write(".ssh/authorized_keys", "ssh-ed25519 AAAA user@host\n");
  dir_.write("Documents/notes.txt", "notes");
  dir_.write("outside/victim.txt", "must stay as it is");
  dir_.write("cwd/.keep", "");
  fs::create_symlink("Documents", home() / "docs-link");
  // Only the parent is created; the root is left absent so tests can assert that it never appears.
  fs::create_directories(root().parent_path());
  ::setenv("HOME", home().c_str(), 1);
  old_cwd_ = fs::current_path();
  // A write made relative to the working directory by mistake lands in the home and shows.
  fs::current_path(home() / "cwd");
}

CacheHome::~CacheHome() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the old directory is gone.
  fs::current_path(old_cwd_, ec);
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

fs::path CacheHome::root() const { return home() / ".local/share/com.tessaline.agent/frontend-cache"; }

std::string CacheHome::listing_outside_root() const { return tree_listing(home(), root()); }

std::string tree_listing(const fs::path& root, const fs::path& excluded) {
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    // A match needs the excluded path itself or that path plus "/" as a prefix, so a sibling whose
    // name merely starts with the same text is still listed.
    if (!excluded.empty() && (path == excluded || path.string().starts_with(excluded.string() + "/"))) {
      // Recursion into the excluded directory is stopped so that nothing under it is visited.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    // st_mode carries both the file type and the permission bits, so a change of either shows up.
    std::string line = "mode " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      // A file that cannot be read is listed as "unreadable" rather than making the listing throw.
      const auto digest = sha256_file(path);
      line += " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec) + " sha256 " + (digest ? *digest : "unreadable");
    } else if (S_ISLNK(st.st_mode)) {
      line += " link " + fs::read_symlink(path).string();
    }
    // A directory's own time changes when the cache root appears inside it; not its content.
    lines[path.lexically_relative(root).string()] = line;
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

}  // namespace tessaline::testing
