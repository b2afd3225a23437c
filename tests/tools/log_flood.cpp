// A job that writes a flood of numbered lines to its standard output and error, one write per
// line as an unbuffered logger does, then one last line to each, and then waits:
//
//   log_flood <bytes per stream> <line length> <marker file>
//
// Lines are "out 000000042 xxx...\n" and "err 000000042 xxx...\n", all of the line length, so a
// reader can tell a lost, torn or reordered line. Once the flood is written it creates the
// marker file and waits for SIGUSR1, then writes "out after\n" and "err after\n" and exits 0:
// the test decides when that last output comes, so it can tell that it still arrives after
// the rotations. Exits 1 when a write fails (a descriptor that stopped working).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string numbered(const char* stream, unsigned long n, std::size_t length) {
  char head[32];
  std::snprintf(head, sizeof head, "%s %09lu ", stream, n);
  std::string line(head);
  if (line.size() + 1 < length) line.append(length - line.size() - 1, 'x');
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const unsigned long long bytes = std::strtoull(argv[1], nullptr, 10);
  const std::size_t length = std::strtoul(argv[2], nullptr, 10);
  if (length < 16) return 64;
  sigset_t go;
  ::sigemptyset(&go);
  ::sigaddset(&go, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &go, nullptr);

  const unsigned long lines = static_cast<unsigned long>(bytes / length);
  for (unsigned long n = 0; n < lines; ++n) {
    if (!write_line(1, numbered("out", n, length)) || !write_line(2, numbered("err", n, length))) return 1;
  }
  if (!write_line(1, "out end\n") || !write_line(2, "err end\n")) return 1;
  const int marker = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker < 0) return 1;
  ::close(marker);
  int signal = 0;
  if (::sigwait(&go, &signal) != 0) return 1;
  if (!write_line(1, "out after\n") || !write_line(2, "err after\n")) return 1;
  return 0;
}
