#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "job_definition.h"
#include "state_dir.h"
#include "support/files.h"
#include "support/process.h"

namespace tessaline::launchctl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How much of a job's output one turn of the loop moves to its file before it looks at
// signals and requests again: a job that never stops writing must not starve them.
constexpr std::size_t kOutputTurnBytes = 1024 * 1024;

// Answers and reports go to a peer that may be gone already; there is nobody to tell then.
void say(int fd, std::string_view text) { (void)write_all(fd, byte_view(text)); }

// One output file of the job: the pipe the job writes into and the file it ends up in.
struct Output {
  std::string path;
  LogSink sink;
  UniqueFd read;   // the supervisor's end, non-blocking
  UniqueFd write;  // handed to each start of the job as its stdout or stderr
};

class Supervisor {
 public:
  Supervisor(StateDir dir, JobDefinition job, std::string definition_path, std::chrono::milliseconds second,
             LogRotation logs)
      : dir_(std::move(dir)),
        job_(std::move(job)),
        definition_path_(std::move(definition_path)),
        throttle_(job_.throttle_interval.count() * second),
        grace_(kStopGrace.count() * second),
        rotation_(logs) {}

  Result<void> set_up() {
    sigset_t handled;
    ::sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT}) ::sigaddset(&handled, signal);
    if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return Err("sigprocmask: " + os_error_text(errno));
    signals_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) return Err("signalfd: " + os_error_text(errno));
    // A client that hangs up early must not end the supervisor; a hang-up of a terminal that
    // the supervisor never had must not either.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    null_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_) return Err("/dev/null: " + os_error_text(errno));
    // stdout and stderr naming the same file share one pipe, so that their lines interleave
    // as they were written.
    out_ = output_for(job_.standard_out_path);
    err_ = output_for(job_.standard_error_path);
    for (const auto& output : outputs_) {
      if (!output.read || !output.write) return Err("pipe for " + output.path + ": " + os_error_text(errno));
    }
    auto listener = listen_for_requests(dir_, job_.label);
    if (!listener) return Err(listener.error());
    listener_ = std::move(*listener);
    if (job_.run_at_load) start_job();
    write_state();
    return {};
  }

  int run() {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = -1;
      if (pending_start_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*pending_start_ - SteadyClock::now());
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      fds.assign({{signals_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
      for (const auto& output : outputs_) fds.push_back({output.read.get(), POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return shut_down(1);
      if (pending_start_ && SteadyClock::now() >= *pending_start_) start_job();
      if (ready <= 0) continue;
      for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (fds[2 + i].revents & (POLLIN | POLLHUP)) move_output(outputs_[i], kOutputTurnBytes);
      }
      if (fds[0].revents & POLLIN) {
        if (std::optional<int> status = handle_signals()) return *status;
      }
      if (fds[1].revents & POLLIN) {
        if (std::optional<int> status = handle_client()) return *status;
      }
    }
  }

 private:
  bool running() const { return job_pid_ > 0; }

  // The index of the output for `path`, made on first use; -1 for none (/dev/null).
  int output_for(const std::optional<std::string>& path) {
    if (!path || path->empty()) return -1;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i].path == *path) return static_cast<int>(i);
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    outputs_.push_back(Output{*path, LogSink(*path, rotation_), UniqueFd(ends[0]), UniqueFd(ends[1])});
    return static_cast<int>(outputs_.size()) - 1;
  }

  int job_output(int index) const { return index < 0 ? null_.get() : outputs_[static_cast<std::size_t>(index)].write.get(); }

  // Moves up to `limit` bytes of what the job wrote into its file. Nobody to tell about a
  // write that fails (the supervisor's own output goes nowhere): that piece is dropped and the
  // next one tries the file again.
  void move_output(Output& output, std::size_t limit) {
    std::uint8_t buffer[64 * 1024];
    for (std::size_t moved = 0; moved < limit;) {
      const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      (void)output.sink.write(ByteView(buffer, static_cast<std::size_t>(got)));
      moved += static_cast<std::size_t>(got);
    }
  }

  // What the job left in its pipes (a few pipefuls at most): bounded all the same, since a
  // process the job started may still hold a pipe and write on.
  void drain_outputs() {
    for (auto& output : outputs_) move_output(output, 16 * kOutputTurnBytes);
  }

  void start_job() {
    pending_start_.reset();
    stop_requested_ = false;
    std::vector<char*> argv;
    for (auto& argument : job_.program_arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Nobody to tell if a file cannot be opened (a missing folder, say): its output is dropped
    // until one can.
    for (auto& output : outputs_) (void)output.sink.ready();
    const pid_t supervisor = ::getpid();
    last_start_ = SteadyClock::now();
    ++runs_;
    const pid_t pid = ::fork();
    if (pid == 0) become_job(supervisor, job_output(out_), job_output(err_), argv);
    if (pid < 0) {
      last_start_error_ = os_error_text(errno);
      last_outcome_ = "could not start: " + last_start_error_;
      schedule_restart_if(true);
      write_state();
      return;
    }
    last_start_error_.clear();
    job_pid_ = pid;
    job_pidfd_ = open_pidfd(pid);
    write_state();
  }

  // In the new child: the supervisor is single-threaded, so the child may allocate.
  [[noreturn]] void become_job(pid_t supervisor, int out, int err, const std::vector<char*>& argv) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::_exit(1);  // the supervisor died before the line above
    if (::dup2(null_.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::chdir("/") != 0) ::_exit(126);
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    say(2, "launchctl: cannot run " + std::string(argv[0]) + ": " + os_error_text(errno) + "\n");
    ::_exit(127);
  }

  // Records how the job ended and, unless the stop was asked for, applies KeepAlive.
  void job_ended(int wait_status) {
    const ExitStatus status = ExitStatus::from_wait_status(wait_status);
    job_pid_ = 0;
    job_pidfd_.reset();
    last_outcome_ = status.describe();
    last_status_ = status;
    if (stop_requested_) return;
    bool restart = false;
    switch (job_.keep_alive) {
      case KeepAlive::never: restart = false; break;
      case KeepAlive::always: restart = true; break;
      case KeepAlive::after_failure: restart = !status.success(); break;
      case KeepAlive::after_success: restart = status.success(); break;
    }
    schedule_restart_if(restart);
  }

  // Not sooner than ThrottleInterval after the previous start.
  void schedule_restart_if(bool restart) {
    if (!restart) return;
    const auto earliest = last_start_ + throttle_;
    pending_start_ = std::max(SteadyClock::now(), earliest);
  }

  void stop_job() {
    pending_start_.reset();
    if (!running()) return;
    stop_requested_ = true;
    ::kill(job_pid_, SIGTERM);
    bool ended = false;
    if (job_pidfd_) {
      // The job's last words are moved on while it ends: a job blocked on a full pipe would
      // otherwise never get to handle the SIGTERM and be killed after the whole grace.
      std::vector<pollfd> fds{{job_pidfd_.get(), POLLIN, 0}};
      for (const auto& output : outputs_) fds.push_back({output.read.get(), POLLIN, 0});
      const auto deadline = SteadyClock::now() + grace_;
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        int ready = ::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && !(fds[0].revents & POLLIN)) {
          drain_outputs();
          if (SteadyClock::now() < deadline) continue;
          ready = 0;
        }
        ended = ready > 0;
        break;
      }
    }
    if (!ended) ::kill(job_pid_, SIGKILL);
    int wait_status = 0;
    while (::waitpid(job_pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    drain_outputs();
    job_ended(wait_status);
    write_state();
  }

  std::optional<int> handle_signals() {
    signalfd_siginfo info{};
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        reap();
      } else {
        return shut_down(0);
      }
    }
    return std::nullopt;
  }

  void reap() {
    int wait_status = 0;
    for (;;) {
      const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
      if (pid <= 0) break;
      if (pid == job_pid_) {
        job_ended(wait_status);
        write_state();
      }
    }
  }

  std::optional<int> handle_client() {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return std::nullopt;
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::getuid()) {
      return std::nullopt;
    }
    // A request is one short line; a client that sends nothing is dropped after a moment.
    timeval wait{2, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char c = 0;
    while (request.size() < 64 && ::read(client.get(), &c, 1) == 1 && c != '\n') request += c;

    if (request == "status") {
      reply(client.get(), true, describe());
    } else if (request == "restart") {
      stop_job();
      start_job();
      reply(client.get(), true, "pid = " + std::to_string(job_pid_) + "\n");
    } else if (request == "start") {
      if (!running()) start_job();
      reply(client.get(), true, "pid = " + std::to_string(job_pid_) + "\n");
    } else if (request == "stop") {
      stop_job();
      remove_own_files();
      reply(client.get(), true, "");
      return 0;
    } else {
      reply(client.get(), false, "unknown request\n");
    }
    return std::nullopt;
  }

  void reply(int fd, bool ok, std::string_view text) {
    say(fd, std::string(ok ? "ok" : "error") + "\n" + std::string(text));
  }

  int shut_down(int status) {
    stop_job();
    remove_own_files();
    return status;
  }

  // The socket goes last: while it exists and listens, no other supervisor for this label
  // can be started, so nothing removed here can belong to a successor.
  void remove_own_files() {
    ::unlink(dir_.file(state_file_name(job_.label)).c_str());
    ::unlink(dir_.file(definition_copy_name(job_.label)).c_str());
    ::unlink(dir_.file(socket_name(job_.label)).c_str());
    listener_.reset();
  }

  // launchd's words: a start that waits out ThrottleInterval is a "spawn scheduled".
  std::string state_word() const {
    if (running()) return "running";
    if (pending_start_) return "spawn scheduled";
    return "not running";
  }

  // launchd's lines for the last run's end: the exit code, or the signal that ended it
  // (named as strsignal(3) names it, then its number).
  std::string last_exit_lines() const {
    if (!last_status_) return "\tlast exit code = (never exited)\n";
    if (const std::optional<int> signal = last_status_->signal()) {
      const int number = *signal;
      const char* name = ::strsignal(number);
      return "\tlast terminating signal = " + std::string(name != nullptr ? name : "Unknown signal") + ": " +
             std::to_string(number) + "\n";
    }
    return "\tlast exit code = " + std::to_string(last_status_->code().value_or(0)) + "\n";
  }

  std::string describe() const {
    std::string out = "gui/" + std::to_string(::getuid()) + "/" + job_.label + " = {\n";
    out += "\tpath = " + definition_path_ + "\n";
    out += "\tstate = " + state_word() + "\n";
    out += "\tprogram = " + job_.program_arguments.front() + "\n";
    out += "\targuments = {\n";
    for (const auto& argument : job_.program_arguments) out += "\t\t" + argument + "\n";
    out += "\t}\n";
    out += "\tstdout path = " + job_.standard_out_path.value_or("/dev/null") + "\n";
    out += "\tstderr path = " + job_.standard_error_path.value_or("/dev/null") + "\n";
    if (running()) out += "\tpid = " + std::to_string(job_pid_) + "\n";
    out += "\truns = " + std::to_string(runs_) + "\n";
    out += last_exit_lines();
    // Not a launchd line: why the last start failed, when it could not even be made.
    if (!last_start_error_.empty()) out += "\tlast start error = " + last_start_error_ + "\n";
    out += "\tthrottle interval = " + std::to_string(job_.throttle_interval.count()) + "\n";
    out += "\tsupervisor pid = " + std::to_string(::getpid()) + "\n";
    out += "}\n";
    return out;
  }

  // What a reader of the state directory can see without asking; the socket stays the
  // authority on whether the job is loaded.
  void write_state() {
    nlohmann::json state = {
        {"label", job_.label},
        {"definition", definition_path_},
        {"supervisor_pid", ::getpid()},
        {"job_pid", running() ? nlohmann::json(job_pid_) : nlohmann::json(nullptr)},
        {"state", state_word()},
        {"runs", runs_},
        {"last_exit", last_outcome_},
    };
    const std::string text = state.dump(2) + "\n";
    (void)atomic_replace(dir_.file(state_file_name(job_.label)), byte_view(text), 0600);
  }

  StateDir dir_;
  JobDefinition job_;
  std::string definition_path_;
  std::chrono::milliseconds throttle_;
  std::chrono::milliseconds grace_;
  LogRotation rotation_;
  std::vector<Output> outputs_;  // the job's output files, each once
  int out_ = -1;                 // the outputs of its stdout and stderr, -1 for /dev/null
  int err_ = -1;
  UniqueFd signals_;
  UniqueFd listener_;
  UniqueFd null_;
  pid_t job_pid_ = 0;
  UniqueFd job_pidfd_;
  bool stop_requested_ = false;
  SteadyClock::time_point last_start_{};
  std::optional<SteadyClock::time_point> pending_start_;
  int runs_ = 0;
  std::string last_outcome_;
  std::optional<ExitStatus> last_status_;
  std::string last_start_error_;
};

}  // namespace

std::chrono::milliseconds second_length(const char* value) {
  constexpr std::chrono::milliseconds kSecond{1000};
  if (value == nullptr || *value == '\0') return kSecond;
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > 1000) return kSecond;
  return std::chrono::milliseconds(ms);
}

int run_supervisor(const SupervisorArgs& args) {
  const auto fail = [&](const std::string& text) {
    say(args.ready_fd, "error\n" + text);
    ::close(args.ready_fd);
    return 1;
  };
  ::umask(022);
  auto dir = StateDir::open(args.state_dir, ::getuid());
  if (!dir) return fail(dir.error());
  auto bytes = read_file_text(dir->file(definition_copy_name(args.label)), kMaxDefinitionBytes);
  if (!bytes) return fail("cannot read the loaded definition: " + bytes.error().text());
  auto job = parse_job_definition(*bytes);
  if (!job) return fail(job.error());
  if (job->label != args.label) return fail("the loaded definition names another label");

  Supervisor supervisor(std::move(*dir), std::move(*job), args.definition_path, args.second, args.logs);
  if (auto ready = supervisor.set_up(); !ready) return fail(ready.error());
  say(args.ready_fd, "ok\n");
  ::close(args.ready_fd);
  return supervisor.run();
}

}  // namespace tessaline::launchctl
