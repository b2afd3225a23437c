/*
 * Talks to a job's supervisor over a Unix stream socket named in the state directory. The
 * supervisor binds it with listen_for_requests, and launchctl connects with ask_supervisor, sends
 * one request line and reads until the peer closes. The answer's first line is ok or error, and
 * the rest is its text.
 */
#include "control.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaline::launchctl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The path and its terminating NUL must fit sun_path, e.g. 107 characters at most on Linux.
Result<sockaddr_un> address_of(const StateDir& dir, std::string_view label) {
  const std::string path = dir.socket_address(socket_name(label));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Err("the socket address " + path + " is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Clamps to 0 so poll never gets a negative timeout, which would wait forever.
int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// A refused or missing socket gives an empty optional. A peer with another uid is refused. The
// timeout runs from after the send, and the answer is every byte up to the peer's close.
Result<std::optional<Answer>> ask_supervisor(const StateDir& dir, std::string_view label, std::string_view request,
                                             std::chrono::milliseconds timeout) {
  auto address = address_of(dir, label);
  if (!address) return Err(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err("socket: " + os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // No file, or a file nobody listens on (its supervisor died): not loaded.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<Answer>();
    return Err("cannot reach the supervisor of " + std::string(label) + ": " + os_error_text(errno));
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
    return Err("cannot identify the supervisor of " + std::string(label) + ": " + os_error_text(errno));
  }
  if (peer.uid != ::getuid()) {
    return Err("the socket of " + std::string(label) + " belongs to uid " + std::to_string(peer.uid));
  }

  const std::string line = std::string(request) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return Err("cannot talk to the supervisor of " + std::string(label) + ": " + os_error_text(errno));
  }
  const auto deadline = SteadyClock::now() + timeout;
  std::string received;
  char buffer[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Err("the supervisor of " + std::string(label) + " did not answer in time");
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("reading from the supervisor of " + std::string(label) + ": " + os_error_text(errno));
    }
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // E.g. "ok\nstate = running" gives ok with the text "state = running"; with no newline the text
  // stays empty.
  const std::size_t end = received.find('\n');
  const std::string status = received.substr(0, end);
  if (status != "ok" && status != "error") {
    return Err("the supervisor of " + std::string(label) + " ended without an answer");
  }
  Answer answer;
  answer.ok = status == "ok";
  answer.text = end == std::string::npos ? "" : received.substr(end + 1);
  // Taken from SO_PEERCRED; stop waits on this pid.
  answer.supervisor_pid = peer.pid;
  return std::optional<Answer>(std::move(answer));
}

// Unlink failures, such as a file already gone, are ignored, so this also handles partial
// leftovers.
void remove_job_files(const StateDir& dir, std::string_view label) {
  for (const std::string& name : {state_file_name(label), definition_copy_name(label), socket_name(label)}) {
    ::unlink(dir.file(name).c_str());
  }
}

// True when the process ends within the timeout, or when pidfd_open reports ESRCH; false on a
// timeout or any other error.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable when the process ends, even while it waits to be reaped by a
  // parent that is not us.
  const UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) return errno == ESRCH;
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The raw syscall returns -1 on failure, which the caller tests before reading errno.
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Result<UniqueFd> listen_for_requests(const StateDir& dir, std::string_view label) {
  auto address = address_of(dir, label);
  if (!address) return Err(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err("socket: " + os_error_text(errno));
  // launchctl removed a dead supervisor's socket before starting this one; whatever is left
  // at the name now is stale as well.
  ::unlink(dir.file(socket_name(label)).c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return Err("cannot create the socket " + dir.file(socket_name(label)).string() + ": " + os_error_text(errno));
  }
  // Allows a backlog of up to 16 pending connections.
  if (::listen(fd.get(), 16) != 0) return Err("listen: " + os_error_text(errno));
  return fd;
}

}  // namespace tessaline::launchctl
