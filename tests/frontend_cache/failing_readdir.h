// A read of a directory listing that fails part way, as an I/O error or a directory removed
// under its reader makes it fail, for tests of code that must survive one.
//
// While an instance lives, the calling thread's readdir calls (libstdc++'s directory iterators
// included) succeed `successes` times more and then fail with `error`, every call after that
// too. Other threads are not affected. One instance at a time per thread.
#pragma once

namespace tessaline::testing {

class FailingReaddir {
 public:
  FailingReaddir(int successes, int error);
  ~FailingReaddir();
  FailingReaddir(const FailingReaddir&) = delete;
  FailingReaddir& operator=(const FailingReaddir&) = delete;

  // How many calls failed so far: a test that armed a failure can check it was reached.
  int failures() const;
};

}  // namespace tessaline::testing
