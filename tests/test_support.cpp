/*
 * Implements the shared test helpers. TempDir makes a unique folder with mkdtemp and removes its
 * whole tree when destroyed. spawn_until_ready starts a child with its standard output on a pipe
 * and returns the pid only after reading six bytes from it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tessaline::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-test-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so the pattern has to be a writable buffer.
  // Throwing on failure means a constructed TempDir always has a real directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

pid_t spawn_until_ready(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of the child except through the dup2 onto its stdout.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // Six bytes is "ready" plus its newline. Because the parent's write end is closed first, a child
  // that exits early makes read return 0, which counts as not ready.
  char line[6] = {};
  const bool ready = spawned == 0 && ::read(pipe_fds[0], line, sizeof line) == 6;
  ::close(pipe_fds[0]);
  if (spawned != 0) return -1;
  return ready ? pid : -1;
}

}  // namespace tessaline::testing
