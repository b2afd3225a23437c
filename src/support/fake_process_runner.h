// A ProcessRunner for tests of code that runs programs: it starts nothing, records every call
// and answers as the test scripted.
//
//   FakeProcessRunner runner;
//   runner.on({"id", "-u"}, FakeProcessRunner::exits(0, "501\n"));
//   runner.on({"launchctl", "print"}, FakeProcessRunner::exits(113));
//   ... code under test, given `runner` as its ProcessRunner& ...
//   EXPECT_EQ(runner.lines(), (std::vector<std::string>{"captured id -u", ...}));
//
// Safe for concurrent use: code under test may call it from worker threads while the test
// scripts it or reads the record.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tessaline {

class FakeProcessRunner final : public ProcessRunner {
 public:
  // What one scripted call gives back.
  struct Reply {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;  // standard output of a captured call
    std::string err;  // standard error of a captured call
    // Set: the call fails with this text instead, as when the program cannot be started.
    std::optional<std::string> error;
  };
  static Reply exits(int code, std::string out = {}, std::string err = {});
  static Reply killed_by(int signal);
  // The call fails with os_error_text(errnum), e.g. cannot_start(ENOENT) for a missing program.
  static Reply cannot_start(int errnum);
  // The call fails with exactly `text`, e.g. a time-out.
  static Reply fails(std::string text);

  // One recorded call.
  struct Call {
    ProcessWay way;
    ProcessCall call;  // argv, environment, working directory, input and time limit as given
  };

  // Scripts the calls whose argv begins with `prefix`, element for element: {"launchctl"}
  // covers every launchctl call, {"launchctl", "print"} only those. When several scripted
  // prefixes match a call, the longest decides. The replies given for one prefix answer its
  // calls in the order they were given; the last one keeps answering once the others are
  // used up.
  void on(std::vector<std::string> prefix, Reply reply);
  // From now on the calls whose argv begins with `prefix` get `reply`; replies given before
  // for it and not used yet are dropped. For a program whose answer changes while a watcher
  // keeps asking it.
  void answer_from_now_on(std::vector<std::string> prefix, Reply reply);
  // The answer to calls that no prefix matches. Until this is called: cannot_start(ENOENT),
  // as for a program that is not installed.
  void otherwise(Reply reply);

  // Every call so far, in order. A call that check_process_call() refuses fails as it would
  // with the real runner and is not recorded: nothing would have run.
  std::vector<Call> calls() const;
  // One line per call, "<way> <argv joined by single spaces>", e.g. "captured id -u".
  std::vector<std::string> lines() const;

  // Inherited calls give only the status (out and err have nowhere to go); detached calls
  // give only success or the error.
  Result<ProcessOutput> run_captured(const ProcessCall& call) override;
  Result<ExitStatus> run_inherited(const ProcessCall& call) override;
  Result<void> start_detached(const ProcessCall& call) override;

 private:
  struct Script {
    std::vector<std::string> prefix;
    std::deque<Reply> replies;
  };
  Result<Reply> answer(ProcessWay way, const ProcessCall& call);

  mutable std::mutex mutex_;
  std::vector<Script> scripts_;
  std::optional<Reply> otherwise_;
  std::vector<Call> calls_;
};

}  // namespace tessaline
