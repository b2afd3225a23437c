#include "daemon_manager/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon_manager/paths.h"
#include "support/json.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

Json optional_time(const std::optional<std::int64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); }

std::string failure(const std::filesystem::path& file, int errnum) {
  return "cannot read " + file.string() + ": " + os_error_text(errnum);
}

// Reads `length` bytes at `offset`, however many reads that takes.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length, const std::filesystem::path& file) {
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(failure(file, errno));
    }
    if (got == 0) break;  // the file shrank meanwhile (a rotation): what was read is the tail
    done += static_cast<std::uint64_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

Json LogTail::to_json() const {
  Json json = Json::object();
  json["path"] = path;
  json["modified_at"] = optional_time(modified_at);
  json["lines"] = lines;
  json["missing"] = missing;
  return json;
}

Json DaemonLogs::to_json() const {
  Json json = Json::object();
  json["stdout"] = out.to_json();
  json["stderr"] = err.to_json();
  return json;
}

Result<LogTail> read_log_tail(const std::filesystem::path& file, int count, std::uint64_t max_bytes) {
  LogTail tail;
  tail.path = utf8::lossy(file.native());
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      tail.missing = true;
      return tail;
    }
    return Err(failure(file, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(failure(file, errno));
  // Not a regular file (a FIFO put in its place, say): nothing to read the end of.
  if (!S_ISREG(info.st_mode)) return Err(failure(file, EINVAL));
  tail.modified_at = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  count = std::clamp(count, 0, kMaxLogLines);
  if (count == 0) return tail;

  // Blocks from the end until the wanted lines are complete (a line feed before the first of
  // them) or the file's start or the byte bound is reached.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t floor = size > max_bytes ? size - max_bytes : 0;
  constexpr std::uint64_t kBlock = 64 * 1024;
  std::string text;
  std::uint64_t start = size;
  while (start > floor && std::count(text.begin(), text.end(), '\n') <= count) {
    const std::uint64_t length = std::min(kBlock, start - floor);
    start -= length;
    auto block = read_at(fd.get(), start, length, file);
    if (!block) return Err(block.error());
    text.insert(0, *block);
  }
  if (text.empty()) return tail;
  // The last line feed ends the last line; it does not begin another.
  if (text.back() == '\n') text.pop_back();

  std::vector<std::string> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t feed = text.find('\n', begin);
    pieces.emplace_back(std::string_view(text).substr(begin, feed == std::string::npos ? feed : feed - begin));
    if (feed == std::string::npos) break;
    begin = feed + 1;
  }
  // Read from inside the file, the first piece may begin in the middle of a line: not a line
  // of its own, unless it is all there is (one line longer than the bound).
  if (start > 0 && pieces.size() > 1) pieces.erase(pieces.begin());
  const std::size_t first = pieces.size() > static_cast<std::size_t>(count) ? pieces.size() - count : 0;
  for (std::size_t i = first; i < pieces.size(); ++i) tail.lines.push_back(utf8::lossy(pieces[i]));
  return tail;
}

Result<DaemonLogs> read_daemon_logs(const Host& host, int count) {
  auto dir = daemon_paths::log_dir(host.env());
  if (!dir) return Err(dir.error());
  auto out = read_log_tail(*dir / "agentd.out.log", count);
  if (!out) return Err(out.error());
  auto err = read_log_tail(*dir / "agentd.err.log", count);
  if (!err) return Err(err.error());
  return DaemonLogs{std::move(*out), std::move(*err)};
}

}  // namespace tessaline::daemon_manager
