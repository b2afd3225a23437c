/*
 * Starts a program in a child process with an exact argument list and environment, sends its
 * standard output and error to two files, and lets a test poll those files and reap the child
 * against deadlines. The constructor builds argv and envp before forking. finish() reaps the child
 * and marks it gone by setting the pid to -1, which the destructor and later finish() calls check.
 * The destructor kills and reaps any child that finish() did not collect. out() and err() reread
 * their files on every call, so each call sees what the child has written so far.
 */
#include "running_stub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaline::agentd::testing {
namespace {

// Reads the whole file as raw bytes; callers call it again and again while the child is still
// writing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

RunningStub::RunningStub(const std::string& program, const std::vector<std::string>& arguments,
                         const Environment& environment, const std::filesystem::path& dir)
    : out_path_(dir / "stub.out"), err_path_(dir / "stub.err") {
  // args owns the strings and argv points into them, so args must stay alive until execve.
  // Building both vectors before fork leaves the child only open, dup2, execve and _exit to call.
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [name, value] : environment.entries()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  // O_TRUNC drops output left in `dir` by an earlier stub. O_CLOEXEC keeps these descriptors out
  // of other children; the dup2 copies on 1 and 2 lose the flag, so this child keeps its output.
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the stub's output files");
  pid_ = ::fork();
  // In the child, standard input reads from /dev/null, so a program that reads stdin sees end of
  // file instead of blocking.
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    // 126 means the redirection failed and 127 (below) means execve failed; the test sees either
    // as the stub's exit status.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execve(args[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  // The parent has already closed its copies of the descriptors, so a failed fork does not leak
  // them.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// SIGKILL and a blocking waitpid ensure that a test which failed before finish() leaves no running
// or unreaped child.
RunningStub::~RunningStub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string RunningStub::out() const { return read_text(out_path_); }
std::string RunningStub::err() const { return read_text(err_path_); }

// Polls the output file every 10 ms and counts newline characters, so only completed lines count;
// it gives false once `limit` has passed.
bool RunningStub::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = out();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives empty when there is no child (never started, or already reaped). A timeout also gives
// empty but leaves the child running and the pid kept, so a later call can signal it again, as the
// agentd tests do.
std::optional<ExitStatus> RunningStub::finish(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (signal != 0) ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes each poll return at once, so the deadline is checked every 10 ms.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Marking the child gone stops the destructor from killing a pid that may by now belong to
      // another process.
      pid_ = -1;
      return ExitStatus::from_wait_status(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessaline::agentd::testing
