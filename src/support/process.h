// Running external programs: the one door through which the application starts a child.
//
// Three ways, chosen by the caller:
//   captured   standard input from /dev/null (or the given bytes); standard output and error
//              collected in memory; waits for the child.
//   inherited  the child's three streams are the application's own (standard input may be
//              fed from given bytes instead); waits for the child.
//   detached   starts a program that outlives the call (a system opener, a handler) and
//              does not wait; standard input from /dev/null (or the given bytes), output and
//              error the application's own.
//
// Programs are named by an argument vector and never pass through a shell: no argument is
// split, globbed or expanded. A program name without a slash is looked up on the PATH of the
// environment given to the child, not on the application's own.
//
// Spawn failures, including an exec that fails inside the child, read as the operating
// system's text, "No such file or directory (os error 2)" (see os_error_text).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/result.h"

namespace tessaline {

// How a waited-for child ended: exited with a code, or ended by a signal.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(false, code); }
  static ExitStatus killed_by(int signal) { return ExitStatus(true, signal); }
  // From a status word filled in by waitpid() for a child that has ended.
  static ExitStatus from_wait_status(int status);

  // True only for a normal exit with code 0; an ending by any signal is a failure.
  bool success() const { return !signaled_ && value_ == 0; }
  // The exit code; empty when a signal ended the child.
  std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional<int>(value_); }
  // The signal that ended the child; empty when it exited normally.
  std::optional<int> signal() const { return signaled_ ? std::optional<int>(value_) : std::nullopt; }
  // "exit code 3" or "killed by signal 9", for logs and error texts.
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(bool signaled, int value) : signaled_(signaled), value_(value) {}
  bool signaled_;
  int value_;
};

// The variables a child starts with: a plain value, copied into every call. A default-made
// Environment is empty; current() copies the application's own.
class Environment {
 public:
  Environment() = default;
  // The application's environment at this moment. Reads `environ`: do not call it while
  // another thread changes the environment (setenv, putenv).
  static Environment current();

  // Adds or replaces one variable. The name must be non-empty and hold neither '=' nor a
  // NUL byte, and the value no NUL byte; a call that breaks this fails when it is run.
  Environment& set(std::string name, std::string value);
  Environment& unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  // Sorted by name; this is also the order the child sees.
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

  bool operator==(const Environment&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// One run of an external program. Aggregate, so that calls read as
//   runner.run_captured({.argv = {"launchctl", "print", target}});
struct ProcessCall {
  // argv[0] names the program and is passed on unchanged as the child's argv[0]. A name
  // with a slash is a path (relative ones from the working directory below); a name without
  // one is looked up in the directories of environment's PATH, in order, skipping empty
  // entries; an unset PATH means "/bin:/usr/bin". A file found but not executable is passed
  // over for a later one, and reported (Permission denied) only if no other is found.
  std::vector<std::string> argv;
  // Exactly the variables the child sees. The default is the application's environment at
  // the moment the call is made; change entries with environment.set()/unset().
  Environment environment = Environment::current();
  // The child's working directory; empty keeps the application's.
  std::filesystem::path working_directory;
  // Bytes for the child's standard input, read by the child at its own pace (they are
  // handed over in an anonymous in-memory file, never on a command line or a disk). Empty
  // optional: /dev/null for captured and detached runs, the application's own standard input
  // for inherited ones.
  std::optional<Bytes> input;
  // For captured and inherited runs: after this long the child is sent SIGKILL, reaped, and
  // the call fails with "timed out after N ms; the process was killed". Empty: no limit.
  // Must be empty for detached runs. Only the child itself is killed, not its descendants.
  std::optional<std::chrono::milliseconds> timeout;
  // For captured and inherited runs: once a stop is requested (the application quits), the
  // child is sent SIGKILL, reaped, and the call fails with "cancelled; the process was
  // killed". Ignored by detached runs, which do not wait.
  std::stop_token stop;
};

// Standard output and error of a captured run, and how it ended.
struct ProcessOutput {
  ExitStatus status = ExitStatus::exited(0);
  Bytes out;
  Bytes err;
};

enum class ProcessWay { captured, inherited, detached };
std::string_view process_way_name(ProcessWay way);  // "captured", "inherited", "detached"

// The checks every runner makes before it starts anything: a non-empty argv, no NUL byte in
// an argument, variable or working directory, valid variable names, a non-negative time
// limit, none for a detached run. The error text names the offending part.
Result<void> check_process_call(const ProcessCall& call, ProcessWay way);

// Starts programs. Implementations are safe for concurrent use from any thread; the waiting
// calls block the calling thread until the child has ended (or its time limit passed), so
// keep long-running programs off the UI thread. An error result means the program did not
// run to an end: it could not be started, or it timed out. A program that ran and failed is
// a value whose ExitStatus says so.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Collects standard output and error while the child runs (both at once, so a child
  // filling one of them never blocks), then waits for it. Output counts as finished at the
  // end of both streams: a descendant that keeps them open holds the call until it closes
  // them or the time limit passes.
  virtual Result<ProcessOutput> run_captured(const ProcessCall& call) = 0;
  // Waits for the child, whose standard streams are the application's own (input: see
  // ProcessCall::input).
  virtual Result<ExitStatus> run_inherited(const ProcessCall& call) = 0;
  // Returns once the program has been executed (or failed to be). The child is not the
  // application's: nobody has to wait for it and it never lingers as a zombie.
  virtual Result<void> start_detached(const ProcessCall& call) = 0;
};

// The runner of the operating system. Stateless; one instance may serve the whole process.
//
// How a child is made (platform/os/linux/process_runner.cpp): fork(), then only async-signal-safe calls
// prepared beforehand, then execve(). In the child every signal goes back to its default
// action and is unblocked, the standard streams are set up, and every other descriptor,
// whatever opened it and whatever its flags, is marked close-on-exec (close_range), so the
// program starts with exactly descriptors 0, 1 and 2. Descriptors the runner itself opens
// are close-on-exec from birth, so programs that other threads start meanwhile do not
// inherit them either. An exec failure travels back to the parent through a close-on-exec
// pipe. (Not posix_spawnp: it searches the application's PATH rather than the child's, and
// the detached double fork needs the same child code anyway.)
//
// Detached runs use a double fork: the intermediate child forks the program and exits at
// once and is reaped by the call, so the program is re-parented to init (or the nearest
// subreaper), which reaps it. The program also gets a session of its own (setsid), so that
// a terminal's hang-up or interrupt aimed at the application does not reach it.
//
// The application must not set SIGCHLD to SIG_IGN or reap children it did not start
// (waitpid(-1, ...)): either would take the exit status from under a waiting call.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run_captured(const ProcessCall& call) override;
  Result<ExitStatus> run_inherited(const ProcessCall& call) override;
  Result<void> start_detached(const ProcessCall& call) override;
};

}  // namespace tessaline
