// The last lines of the agent's log files, read from their end only.
#include "daemon_manager/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_testing.h"
#include "support/json.h"

namespace tessaline::daemon_manager {
namespace {

using Lines = std::vector<std::string>;

// Each case writes its content to a fresh file and checks the lines, the path reported back, that
// the file is not missing, and its modification time.
TEST(DaemonLogTail, TheLastLinesOfAFile) {
  const struct {
    const char* name;
    std::string content;
    int count;
    // Bound on the bytes read back from the end of the file.
    std::uint64_t max_bytes;
    Lines lines;
  } cases[] = {
      {"empty", "", 200, kMaxLogTailBytes, {}},
      {"one line, no line feed", "only", 200, kMaxLogTailBytes, {"only"}},
      {"one line feed alone", "\n", 200, kMaxLogTailBytes, {""}},
      {"lines ending in a line feed", "a\nb\nc\n", 200, kMaxLogTailBytes, {"a", "b", "c"}},
      {"a last line still being written", "a\nb\npart", 200, kMaxLogTailBytes, {"a", "b", "part"}},
      {"empty lines kept", "a\n\n\nb\n", 200, kMaxLogTailBytes, {"a", "", "", "b"}},
      {"more lines than asked for", "1\n2\n3\n4\n5\n", 2, kMaxLogTailBytes, {"4", "5"}},
      {"exactly as many", "1\n2\n3\n", 3, kMaxLogTailBytes, {"1", "2", "3"}},
      {"none asked for", "1\n2\n", 0, kMaxLogTailBytes, {}},
      {"more than the maximum asked for", "1\n2\n", 5000, kMaxLogTailBytes, {"1", "2"}},
      {"the bound cuts into a line: it is left out", "first line\nsecond\nthird\n", 200, 14, {"second", "third"}},
      {"one line longer than the bound: its end", "0123456789abcdef\n", 200, 8, {"9abcdef"}},
      {"invalid UTF-8 replaced", "ok\n\xff\xfe\n", 200, kMaxLogTailBytes, {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.write("agentd.out.log", c.content);
    const auto tail = read_log_tail(file, c.count, c.max_bytes);
    ASSERT_TRUE(tail) << c.name << ": " << tail.error();
    EXPECT_EQ(tail->lines, c.lines) << c.name;
    EXPECT_FALSE(tail->missing) << c.name;
    EXPECT_EQ(tail->path, file.native()) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Seconds and nanoseconds joined into milliseconds, e.g. 3 s and 250000000 ns give 3250.
    EXPECT_EQ(tail->modified_at, info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000) << c.name;
  }
}

// Many blocks of lines: the ones asked for come out whole across the blocks' edges.
TEST(DaemonLogTail, LinesAcrossReadBlocks) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += "line " + std::to_string(i) + "\n";
  testing::TempDir dir;
  const auto tail = read_log_tail(dir.write("agentd.err.log", content), kMaxLogLines);
  ASSERT_TRUE(tail) << tail.error();
  ASSERT_EQ(tail->lines.size(), 1000u);
  EXPECT_EQ(tail->lines.front(), "line 49000");
  EXPECT_EQ(tail->lines.back(), "line 49999");
}

// A file far larger than memory allows to read whole (sparse, so the test costs no disk):
// only its end is read.
TEST(DaemonLogTail, AHugeFileIsReadFromItsEndOnly) {
  testing::TempDir dir;
  const auto file = dir.path() / "agentd.out.log";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a 64 GiB hole, and pwrite puts the only real bytes after it.
    ASSERT_EQ(::ftruncate(fd, off_t{64} * 1024 * 1024 * 1024), 0);
    // The leading line feed ends the zero-filled part, so it is not joined to the two last lines.
    const std::string end = "\nlast but one\nlast\n";
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), off_t{64} * 1024 * 1024 * 1024),
              static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  const auto tail = read_log_tail(file, 2);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(tail->lines, (Lines{"last but one", "last"}));
}

TEST(DaemonLogTail, MissingFilesAreReportedAsMissingAndOtherFailuresAsErrors) {
  testing::DaemonSession session;
  session.home.write("Library/Logs/Tessaline/agentd.err.log", "boom\n");
  // Only the error log exists; the missing output log is reported with missing set, not as an
  // error.
  auto logs = read_daemon_logs(session.host, 10);
  ASSERT_TRUE(logs) << logs.error();
  const std::string dir = session.path("Library/Logs/Tessaline").native();
  Json json = logs->to_json();
  // The modification time varies, so it is read back and spliced into the expected text.
  const auto modified = json["stderr"]["modified_at"];
  EXPECT_TRUE(modified.is_number_integer());
  EXPECT_EQ(json.dump(), R"({"stdout":{"path":")" + dir + R"(/agentd.out.log","modified_at":null,"lines":[],)"
                         R"("missing":true},"stderr":{"path":")" + dir + R"(/agentd.err.log","modified_at":)" +
                         modified.dump() + R"(,"lines":["boom"],"missing":false}})");

  // A folder where the file should be cannot be read as one.
  std::filesystem::create_directories(session.path("Library/Logs/Tessaline/agentd.out.log"));
  logs = read_daemon_logs(session.host, 10);
  ASSERT_FALSE(logs);
  // Reading a folder as the log fails with "Invalid argument" and is reported as an error, not as
  // missing.
  EXPECT_EQ(logs.error(), "cannot read " + dir + "/agentd.out.log: Invalid argument (os error 22)");

  session.env.unset("HOME");
  logs = read_daemon_logs(session.host, 10);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error(), "HOME is not set");
}

}  // namespace
}  // namespace tessaline::daemon_manager
