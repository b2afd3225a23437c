// The daemon stub started as "tessaline-agentd run" for a test: output into files, signals
// from the test, waits with deadlines. The destructor kills a stub that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"

namespace tessaline::agentd::testing {

class RunningStub {
 public:
  // Starts `program` with `arguments` and exactly `environment`; standard output and error
  // go to files in `dir`.
  RunningStub(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
              const std::filesystem::path& dir);
  ~RunningStub();
  RunningStub(const RunningStub&) = delete;
  RunningStub& operator=(const RunningStub&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until the standard output holds `count` lines.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends `signal` (unless 0), then waits for the stub to end; empty when it did not in time.
  std::optional<ExitStatus> finish(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
};

}  // namespace tessaline::agentd::testing
