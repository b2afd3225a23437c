// readdir is interposed for the whole test binary: a definition in the executable comes before
// the C library's for every caller, the C++ library's directory iterators too. Unarmed, it is
// the C library's own.
#include "failing_readdir.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

struct Arming {
  bool armed = false;
  int successes = 0;
  int error = 0;
  int failures = 0;
};

thread_local Arming arming;

using ReaddirFn = dirent* (*)(DIR*);

ReaddirFn real_readdir() {
  static const auto real = reinterpret_cast<ReaddirFn>(::dlsym(RTLD_NEXT, "readdir"));
  if (real == nullptr) {
    std::fputs("failing_readdir: the C library's readdir was not found\n", stderr);
    std::abort();
  }
  return real;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  if (arming.armed) {
    if (arming.successes == 0) {
      ++arming.failures;
      errno = arming.error;
      return nullptr;
    }
    --arming.successes;
  }
  return real_readdir()(dir);
}

namespace tessaline::testing {

FailingReaddir::FailingReaddir(int successes, int error) { arming = Arming{true, successes, error, 0}; }

FailingReaddir::~FailingReaddir() { arming = Arming{}; }

int FailingReaddir::failures() const { return arming.failures; }

}  // namespace tessaline::testing
