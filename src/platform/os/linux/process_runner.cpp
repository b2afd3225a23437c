// The runner on Linux: fork and execve, close_range, memfd and pidfd.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "support/unique_fd.h"

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

// Takes a descriptor just returned by the system (or -1 with errno set). With 0, 1 or 2
// closed in the application, a new descriptor may get one of those numbers, and the child's
// dup2 onto its standard streams would then overwrite it; ours are moved above them.
Result<UniqueFd> own_above_stdio(int fd) {
  if (fd < 0) return Err(os_error_text(errno));
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err(os_error_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(os_error_text(errno));
  auto read = own_above_stdio(fds[0]);
  auto write = own_above_stdio(fds[1]);
  if (!read) return Err(read.error());
  if (!write) return Err(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<UniqueFd> open_null() { return own_above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// The child's standard input when the caller gives bytes: an anonymous in-memory file the
// child reads at its own pace. Unlike a pipe, nothing here can block on a child that does
// not read, and a child that exits early raises no SIGPIPE in the application.
Result<UniqueFd> input_file(const Bytes& bytes) {
  auto fd = own_above_stdio(::memfd_create("tessaline-input", MFD_CLOEXEC));
  if (!fd) return Err(fd.error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return Err(os_error_text(errno));
  return fd;
}

// What a child that fails before its program runs sends back through the report pipe.
enum class Stage : int { exec, working_directory, streams, fork };
struct ChildFailure {
  Stage stage;
  int errnum;
};

// Everything the child needs, built before fork(): between fork() and execve() the child of
// a threaded process may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
  bool search_path = false;           // programs are PATH candidates, not one given path
  std::vector<std::string> programs;  // tried with execve() in order
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> vars;
  std::vector<char*> envp;
  std::string working_directory;      // empty: unchanged
  std::array<int, 3> stdio{-1, -1, -1};  // -1: the application's own stream
  bool detached = false;
  int max_fd = 1024;                  // for the sweep when close_range is unavailable
};

std::vector<std::string> path_candidates(const std::string& name, const Environment& environment) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  // What execvp() uses when PATH is unset.
  const std::string path = environment.get("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    // An empty entry would mean the working directory; a program is never taken from there
    // by accident.
    if (end > start) out.push_back(path.substr(start, end - start) + "/" + name);
    start = end + 1;
  }
  return out;
}

ChildPlan make_plan(const ProcessCall& call, std::array<int, 3> stdio, bool detached) {
  ChildPlan plan;
  const std::string& name = call.argv.front();
  plan.search_path = name.find('/') == std::string::npos;
  plan.programs = plan.search_path ? path_candidates(name, call.environment) : std::vector<std::string>{name};
  plan.args = call.argv;
  for (auto& arg : plan.args) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (const auto& [key, value] : call.environment.entries()) plan.vars.push_back(key + "=" + value);
  for (auto& var : plan.vars) plan.envp.push_back(var.data());
  plan.envp.push_back(nullptr);
  plan.working_directory = call.working_directory.string();
  plan.stdio = stdio;
  plan.detached = detached;
  if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) {
    plan.max_fd = static_cast<int>(std::min<long>(open_max, INT_MAX));
  }
  return plan;
}

// ---- In the child: async-signal-safe calls only ---------------------------------------

[[noreturn]] void report_and_exit(int report_fd, Stage stage, int errnum) {
  const ChildFailure failure{stage, errnum};
  // A write this small to a pipe is atomic; if even it fails there is nobody left to tell.
  while (::write(report_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void become_program(const ChildPlan& plan, int report_fd) {
  // Signals arrive blocked (see spawn). Handlers are the application's code and must not run
  // here, and an ignored SIGPIPE or SIGINT would survive the exec: all back to default.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);

  for (int target = 0; target < 3; ++target) {
    const int source = plan.stdio[static_cast<std::size_t>(target)];
    if (source >= 0 && ::dup2(source, target) < 0) report_and_exit(report_fd, Stage::streams, errno);
  }
  // Whatever else is open (descriptors of other libraries, made without O_CLOEXEC, or
  // inherited by the application itself) ends at the exec. Marking rather than closing keeps
  // the report pipe usable until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!plan.working_directory.empty() && ::chdir(plan.working_directory.c_str()) != 0) {
    report_and_exit(report_fd, Stage::working_directory, errno);
  }
  if (plan.detached) ::setsid();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The PATH walk follows execvp(): a candidate that is missing or not executable gives way
  // to the next one, any other failure ends the search; unlike execvp(), a file that is not
  // a valid executable is never handed to a shell.
  bool denied = false;
  for (const auto& program : plan.programs) {
    ::execve(program.c_str(), plan.argv.data(), plan.envp.data());
    const int error = errno;
    if (!plan.search_path) report_and_exit(report_fd, Stage::exec, error);
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        report_and_exit(report_fd, Stage::exec, error);
    }
  }
  report_and_exit(report_fd, Stage::exec, denied ? EACCES : ENOENT);
}

// ---- In the parent ---------------------------------------------------------------------

Result<ExitStatus> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(os_error_text(errno));
  }
  return ExitStatus::from_wait_status(status);
}

std::string failure_text(const ChildFailure& failure, const ChildPlan& plan) {
  if (failure.stage == Stage::working_directory) {
    return "working directory \"" + plan.working_directory + "\": " + os_error_text(failure.errnum);
  }
  return os_error_text(failure.errnum);
}

// Starts the child and returns its pid once the program runs (for a detached plan: once it
// runs as nobody's child of ours, and the pid is that of the reaped intermediate).
Result<pid_t> spawn(const ChildPlan& plan) {
  auto report = make_pipe();
  if (!report) return Err(report.error());

  // Blocked across fork() so that no handler of the application runs in the child before the
  // child has reset them; the calling thread gets its mask back right after.
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (plan.detached) {
      const pid_t program = ::fork();
      if (program < 0) report_and_exit(report->write.get(), Stage::fork, errno);
      if (program > 0) ::_exit(0);
    }
    become_program(plan, report->write.get());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Err(os_error_text(fork_error));

  // End of file on the report pipe: every copy of its write end is gone, closed by the exec
  // (close-on-exec) or by the exit of a child that failed after writing its report.
  report->write.reset();
  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // The intermediate of a detached start exits at once; the one of a failed start too.
  if (plan.detached || got == static_cast<ssize_t>(sizeof failure)) (void)reap(pid);
  if (got == static_cast<ssize_t>(sizeof failure)) return Err(failure_text(failure, plan));
  return pid;
}

struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;
};

std::optional<Deadline> deadline_for(const ProcessCall& call) {
  if (!call.timeout) return std::nullopt;
  return Deadline{Clock::now() + *call.timeout, *call.timeout};
}

// Milliseconds for poll(): -1 without a deadline, 0 once it has passed, otherwise rounded up
// so that a wake-up never comes before the deadline.
int poll_timeout(const std::optional<Deadline>& deadline) {
  if (!deadline) return -1;
  const auto left = deadline->at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Makes a requested stop something poll() can wait on beside the child's streams and pidfd.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) : stop_(std::move(stop)) {
    if (!stop_.stop_possible()) return;
    fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Called at once when the stop was requested already.
    if (fd_) callback_.emplace(stop_, Signal{fd_.get()});
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  bool possible() const { return stop_.stop_possible(); }
  bool requested() const { return stop_.stop_requested(); }
  // The descriptor to poll for POLLIN, or -1 (then callers poll in short steps instead).
  int fd() const { return fd_ ? fd_.get() : -1; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  std::stop_token stop_;
  UniqueFd fd_;
  std::optional<std::stop_callback<Signal>> callback_;  // declared last: gone before fd_
};

// How long one poll() may wait: up to the deadline, and in short steps when a stop can come
// but has no descriptor to wake the poll.
int poll_step(const std::optional<Deadline>& deadline, const StopWake& stop) {
  const int wait_ms = poll_timeout(deadline);
  if (stop.possible() && stop.fd() < 0) return wait_ms < 0 ? 50 : std::min(wait_ms, 50);
  return wait_ms;
}

constexpr std::string_view kStopped = "cancelled; the process was killed";

// A started child not yet reaped. Leaving the call early, by an error or an exception,
// kills and reaps it: no path leaves a zombie or a runaway child.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap(pid_);
    }
  }

  Result<ExitStatus> wait(const std::optional<Deadline>& deadline, const StopWake& stop) {
    if (!deadline && !stop.possible()) return reap(std::exchange(pid_, -1));
    // A pidfd turns "has it ended?" into something poll() can wait on with a time-out; where
    // the kernel offers none, short sleeps do the same job less promptly.
    // (Called through syscall(): the C library's own declaration is not usable from C++ here.)
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return ExitStatus::from_wait_status(status);
      }
      if (ended < 0 && errno != EINTR) {
        pid_ = -1;
        return Err(os_error_text(errno));
      }
      if (stop.requested()) return kill_for_stop();
      const int wait_ms = poll_step(deadline, stop);
      if (wait_ms == 0) return kill_for_time_out(*deadline);
      if (pidfd) {
        std::array<pollfd, 2> entries{pollfd{pidfd.get(), POLLIN, 0}, pollfd{stop.fd(), POLLIN, 0}};
        ::poll(entries.data(), stop.fd() >= 0 ? 2 : 1, wait_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 10 : std::min(wait_ms, 10)));
      }
    }
  }

  tl::unexpected<std::string> kill_for_time_out(const Deadline& deadline) {
    ::kill(pid_, SIGKILL);
    (void)reap(std::exchange(pid_, -1));
    return Err("timed out after " + std::to_string(deadline.limit.count()) + " ms; the process was killed");
  }

  tl::unexpected<std::string> kill_for_stop() {
    ::kill(pid_, SIGKILL);
    (void)reap(std::exchange(pid_, -1));
    return Err(std::string(kStopped));
  }

 private:
  pid_t pid_;
};

enum class Drained { whole, timed_out, stopped };

// Reads both streams as data arrives until both end, the deadline passes or a stop comes.
Result<Drained> drain(UniqueFd& out_fd, UniqueFd& err_fd, ProcessOutput& output,
                      const std::optional<Deadline>& deadline, const StopWake& stop) {
  std::array<std::uint8_t, 64 * 1024> buffer;
  const std::array<std::pair<UniqueFd*, Bytes*>, 2> streams{{{&out_fd, &output.out}, {&err_fd, &output.err}}};
  while (out_fd || err_fd) {
    if (stop.requested()) return Drained::stopped;
    std::array<pollfd, 3> entries{};
    std::array<std::size_t, 2> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!*streams[i].first) continue;
      entries[count] = pollfd{streams[i].first->get(), POLLIN, 0};
      which[count++] = i;
    }
    const nfds_t streams_polled = count;
    if (stop.fd() >= 0) entries[count++] = pollfd{stop.fd(), POLLIN, 0};
    const int wait_ms = poll_step(deadline, stop);
    if (wait_ms == 0) return Drained::timed_out;
    const int ready = ::poll(entries.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    for (nfds_t k = 0; k < streams_polled; ++k) {
      if (entries[k].revents == 0) continue;
      auto [fd, sink] = streams[which[k]];
      const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink->insert(sink->end(), buffer.data(), buffer.data() + n);
      } else if (n == 0) {
        fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Err(os_error_text(errno));
      }
    }
  }
  return Drained::whole;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
  return exited(WEXITSTATUS(status));
}

Result<ProcessOutput> SystemProcessRunner::run_captured(const ProcessCall& call) {
  if (auto checked = check_process_call(call, ProcessWay::captured); !checked) return Err(checked.error());
  const auto deadline = deadline_for(call);
  auto input = call.input ? input_file(*call.input) : open_null();
  if (!input) return Err(input.error());
  auto out = make_pipe();
  if (!out) return Err(out.error());
  auto err = make_pipe();
  if (!err) return Err(err.error());

  const auto pid = spawn(make_plan(call, {input->get(), out->write.get(), err->write.get()}, false));
  if (!pid) return Err(pid.error());
  Child child(*pid);
  // Only the child's copies may stay open, or the streams would never end.
  input->reset();
  out->write.reset();
  err->write.reset();

  ProcessOutput output;
  const StopWake stop(call.stop);
  const auto drained = drain(out->read, err->read, output, deadline, stop);
  if (!drained) return Err(drained.error());
  if (*drained == Drained::timed_out) return child.kill_for_time_out(*deadline);
  if (*drained == Drained::stopped) return child.kill_for_stop();
  auto status = child.wait(deadline, stop);
  if (!status) return Err(status.error());
  output.status = *status;
  return output;
}

Result<ExitStatus> SystemProcessRunner::run_inherited(const ProcessCall& call) {
  if (auto checked = check_process_call(call, ProcessWay::inherited); !checked) return Err(checked.error());
  const auto deadline = deadline_for(call);
  UniqueFd input;
  if (call.input) {
    auto file = input_file(*call.input);
    if (!file) return Err(file.error());
    input = std::move(*file);
  }
  const auto pid = spawn(make_plan(call, {input.get(), -1, -1}, false));
  if (!pid) return Err(pid.error());
  Child child(*pid);
  input.reset();
  const StopWake stop(call.stop);
  return child.wait(deadline, stop);
}

Result<void> SystemProcessRunner::start_detached(const ProcessCall& call) {
  if (auto checked = check_process_call(call, ProcessWay::detached); !checked) return Err(checked.error());
  auto input = call.input ? input_file(*call.input) : open_null();
  if (!input) return Err(input.error());
  const auto pid = spawn(make_plan(call, {input->get(), -1, -1}, true));
  if (!pid) return Err(pid.error());
  return {};
}

}  // namespace tessaline
