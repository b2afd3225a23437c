// A temporary home folder for the cache tests: a few files of the user's, a folder a planted
// link could point at, the cache root under the data directory, and a listing of everything
// outside that root so that a test can show nothing there changed.
//
// The constructor points HOME and the working directory into the temporary home; the
// destructor puts both back. One instance at a time per process.
#pragma once

#include <filesystem>
#include <string>

#include "test_support.h"

namespace tessaline::testing {

class CacheHome {
 public:
  CacheHome();
  ~CacheHome();
  CacheHome(const CacheHome&) = delete;
  CacheHome& operator=(const CacheHome&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }
  // <home>/.local/share/com.tessaline.agent/frontend-cache; not created (its parent is).
  std::filesystem::path root() const;
  // <home>/outside: where planted links point.
  std::filesystem::path outside() const { return home() / "outside"; }
  const TempDir& dir() const { return dir_; }

  // Every entry under the home folder except the cache root, one line each: path, kind,
  // mode, and for a file its size, modification time and SHA-256, for a link its target.
  std::string listing_outside_root() const;

 private:
  TempDir dir_;
  std::string old_home_;
  bool had_home_ = false;
  std::filesystem::path old_cwd_;
};

// The same listing of any tree (links not followed), entries under `excluded` left out.
std::string tree_listing(const std::filesystem::path& root, const std::filesystem::path& excluded = {});

}  // namespace tessaline::testing
