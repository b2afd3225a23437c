/*
 * Tests SystemProcessRunner through its three ways: run_captured returns the child's output, error
 * and exit status, run_inherited shares the test process's own streams and returns the status, and
 * start_detached only starts the program. Scripts run through /bin/sh via sh(), and report what
 * the child saw as NUL-separated output, files, or an exit status. StreamSwap points the test
 * process's own descriptors 0, 1 or 2 elsewhere so that inherited and detached children write to
 * files the test reads back. One runner object serves every test, and await_file polls for what a
 * detached child writes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::text;

// /bin/sh as the program under test, with `args` as its positional parameters.
ProcessCall sh(std::string script, std::vector<std::string> args = {}) {
  ProcessCall call;
  // The word after the script becomes $0, so `args` arrive as $1, $2 and so on and "$@" holds
  // exactly them.
  call.argv = {"/bin/sh", "-c", std::move(script), "sh"};
  call.argv.insert(call.argv.end(), args.begin(), args.end());
  return call;
}

// Each part followed by a NUL byte, as /proc/self/cmdline and `env -0` write them.
std::string nul_terminated(const std::vector<std::string>& parts) {
  std::string out;
  // Appending '\0' as a char adds one NUL byte; the parts may themselves be empty.
  for (const auto& part : parts) out += part + '\0';
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Consecutive separators give empty parts; a final separator adds none, so "a\0b\0" splits into
  // "a" and "b".
  for (std::size_t end; (end = s.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(s.substr(start, end - start));
  }
  if (start < s.size()) parts.push_back(s.substr(start));
  return parts;
}

// Waits up to five seconds for `path` to exist with content: detached children run on their
// own time.
std::string await_file(const std::filesystem::path& path) {
  // 500 rounds of 10 ms give the five-second limit; the time spent checking the file is not
  // counted.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) {
      std::this_thread::sleep_for(20ms);  // let the writer finish its line
      return read_file(path);
    }
    std::this_thread::sleep_for(10ms);
  }
  // An empty result means the file never appeared with content, which callers treat as failure.
  return {};
}

// Points one of the test process's own standard streams at `fd` until the object goes;
// what an inherited child reads or writes then goes through it. Keep assertions outside its
// scope: a failure message would go to the swapped stream.
class StreamSwap {
 public:
  // The original stream is duplicated first so the destructor can put it back; stdio buffers are
  // flushed so text written before the swap still reaches the old target.
  StreamSwap(int stream, int fd) : stream_(stream), saved_(::dup(stream)) {
    std::fflush(nullptr);
    ::dup2(fd, stream);
  }
  ~StreamSwap() {
    // Flushing first sends text buffered during the swap to `fd` before the stream is restored.
    std::fflush(nullptr);
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  StreamSwap(const StreamSwap&) = delete;
  StreamSwap& operator=(const StreamSwap&) = delete;

 private:
  int stream_;
  int saved_;
};

class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~OutputFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string content() const { return read_file(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Shared by every test in this file, so each test relies only on the calls it makes itself.
SystemProcessRunner runner;

// ---- Arguments and environment ------------------------------------------------------------

TEST(Process, ArgumentsReachTheChildByteForByte) {
  // Quotes, empty strings, bytes that are not UTF-8, shell variables, operators, globs, command
  // substitution and option-like words must all arrive unexpanded and unsplit.
  const std::vector<std::vector<std::string>> cases = {
      {"two words"},
      {"\"double\" and 'single' quotes"},
      {""},
      {"a", "", "b"},
      {"\xff\xfe\x80 not UTF-8"},
      {"$HOME", "${PATH}"},
      {"; echo injected", "&& true", "| cat"},
      {"*", "?", "[a-z]"},
      {"`id`", "$(id)"},
      {"line\nbreak", "tab\there", "back\\slash"},
      {"-n", "--", "-e"},
  };
  for (const auto& args : cases) {
    // The script prints each positional parameter followed by a NUL, so the output equals
    // nul_terminated(args) only if every argument arrived whole and unchanged.
    auto result = runner.run_captured(sh("for a in \"$@\"; do printf '%s\\0' \"$a\"; done", args));
    const std::string shown = ::testing::PrintToString(args);
    ASSERT_TRUE(result) << shown << ": " << result.error();
    EXPECT_TRUE(result->status.success()) << shown;
    EXPECT_EQ(text(result->out), nul_terminated(args)) << shown;
  }
}

TEST(Process, ProgramNameIsPassedOnAsArgvZero) {
  // cat prints its own command line, so argv[0] must be the name as given, "cat", not a path the
  // lookup found.
  auto result = runner.run_captured({.argv = {"cat", "/proc/self/cmdline"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), nul_terminated({"cat", "/proc/self/cmdline"}));
}

TEST(Process, ChildSeesExactlyTheGivenEnvironment) {
  // An empty Environment, so the child gets only the variables set below.
  ProcessCall call{.argv = {"/usr/bin/env", "-0"}, .environment = Environment()};
  call.environment.set("A", "1").set("SPACED", "x y").set("EMPTY", "").set("NEWLINE", "a\nb").set("GONE", "1");
  // A variable set and then unset must not reach the child at all.
  call.environment.unset("GONE");
  auto result = runner.run_captured(call);
  ASSERT_TRUE(result) << result.error();
  // The expected order is sorted by name, which this test requires of the child's environment.
  EXPECT_EQ(text(result->out), nul_terminated({"A=1", "EMPTY=", "NEWLINE=a\nb", "SPACED=x y"}));
}

TEST(Process, DefaultEnvironmentIsTheApplicationsWithChanges) {
  ::setenv("TESSALINE_PROCESS_TEST_MARK", "from the application", 1);
  ::setenv("TESSALINE_PROCESS_TEST_DROP", "1", 1);
  ProcessCall call{.argv = {"/usr/bin/env", "-0"}};
  ::unsetenv("TESSALINE_PROCESS_TEST_MARK");  // the call took its copy when it was made
  ::unsetenv("TESSALINE_PROCESS_TEST_DROP");
  call.environment.set("TESSALINE_PROCESS_TEST_SET", "given").unset("TESSALINE_PROCESS_TEST_DROP");
  auto result = runner.run_captured(call);
  ASSERT_TRUE(result) << result.error();
  std::map<std::string, std::string> seen;
  // `env -0` ends each entry with a NUL; the text before the first '=' is the name.
  for (const auto& entry : split(text(result->out), '\0')) {
    const auto eq = entry.find('=');
    seen.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  EXPECT_EQ(seen["TESSALINE_PROCESS_TEST_MARK"], "from the application");
  EXPECT_EQ(seen["TESSALINE_PROCESS_TEST_SET"], "given");
  EXPECT_EQ(seen.count("TESSALINE_PROCESS_TEST_DROP"), 0u);
  // Variables not touched by the call, such as PATH, reach the child unchanged.
  EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
}

TEST(Process, MalformedCallsAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    ProcessCall call;
    ProcessWay way;
    std::string error;
  };
  // Each malformed field is paired with one way of running, and each must fail with the given
  // text; the name "A=B" and an empty name are refused as names.
  const std::vector<Case> cases = {
      {"empty argv", {.argv = {}}, ProcessWay::captured, "no program to run: the argument list is empty"},
      {"NUL in argument", {.argv = {"/bin/echo", std::string("a\0b", 3)}}, ProcessWay::captured,
       "argument 1 contains a NUL byte"},
      {"'=' in name", {.argv = {"/bin/true"}, .environment = Environment().set("A=B", "1")}, ProcessWay::inherited,
       "invalid environment variable name \"A=B\""},
      {"empty name", {.argv = {"/bin/true"}, .environment = Environment().set("", "1")}, ProcessWay::captured,
       "invalid environment variable name \"\""},
      {"NUL in value", {.argv = {"/bin/true"}, .environment = Environment().set("A", std::string("1\0", 2))},
       ProcessWay::detached, "environment variable A contains a NUL byte"},
      {"NUL in working directory", {.argv = {"/bin/true"}, .working_directory = std::string("/tmp\0x", 6)},
       ProcessWay::captured, "working directory contains a NUL byte"},
      {"negative time limit", {.argv = {"/bin/true"}, .timeout = -1ms}, ProcessWay::inherited,
       "negative time limit"},
      {"detached with time limit", {.argv = {"/bin/true"}, .timeout = 1000ms}, ProcessWay::detached,
       "a detached program takes no time limit"},
  };
  for (const auto& c : cases) {
    std::string error;
    switch (c.way) {
      // Only the error text is read; the expected result of every case is a failure.
      case ProcessWay::captured: error = runner.run_captured(c.call).error(); break;
      case ProcessWay::inherited: error = runner.run_inherited(c.call).error(); break;
      case ProcessWay::detached: error = runner.start_detached(c.call).error(); break;
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// ---- Finding and starting the program ------------------------------------------------------

class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // a/tool and b/tool are executable scripts that print their directory's name, so the output
    // shows which one the search found.
    for (const char* dir : {"a", "b"}) {
      const auto tool = tmp.write(std::string(dir) + "/tool", std::string("#!/bin/sh\necho ") + dir + "\n");
      std::filesystem::permissions(tool, std::filesystem::perms(0755));
    }
    tmp.write("plain/tool", "#!/bin/sh\necho plain\n");  // not executable
    std::filesystem::create_directories(tmp.path() / "empty");
  }

  // "a:b" -> "<tmp>/a:<tmp>/b"; empty entries stay empty.
  std::string path_of(const std::string& dirs) const {
    // Each entry is made absolute under tmp; empty entries stay empty: ":a" gives ":<tmp>/a" and
    // "empty:b" gives "<tmp>/empty:<tmp>/b".
    std::string out;
    for (std::size_t start = 0;;) {
      const auto end = dirs.find(':', start);
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty()) out += (tmp.path() / dir).string();
      if (end == std::string::npos) return out;
      out += ':';
      start = end + 1;
    }
  }

  TempDir tmp;
};

TEST_F(ProgramLookup, SearchesThePathOfTheGivenEnvironment) {
  struct Case {
    std::string path;  // directories under tmp, ':'-separated
    std::string program;
    std::string result;  // standard output, or the error text
  };
  // A non-executable match is skipped in favour of a later directory, but reported as permission
  // denied when nothing else matches; an empty entry adds no directory; "env" on the given PATH
  // "a" is not found even though the application's PATH would have it.
  const std::vector<Case> cases = {
      {"a:b", "tool", "a\n"},
      {"b:a", "tool", "b\n"},
      {"empty:b", "tool", "b\n"},
      {"plain:b", "tool", "b\n"},
      {":a", "tool", "a\n"},
      {"plain", "tool", "Permission denied (os error 13)"},
      {"empty", "tool", "No such file or directory (os error 2)"},
      {"", "tool", "No such file or directory (os error 2)"},
      // On the application's PATH, not on the given one.
      {"a", "env", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ProcessCall call{.argv = {c.program}};
    call.environment.set("PATH", path_of(c.path));
    auto result = runner.run_captured(call);
    EXPECT_EQ(result ? text(result->out) : result.error(), c.result) << "PATH=" << c.path << " " << c.program;
  }
}

TEST_F(ProgramLookup, NeverLooksInTheWorkingDirectoryByAccident) {
  ProcessCall call{.argv = {"tool"}, .working_directory = tmp.path() / "a"};
  // Empty entries, which execvp would read as the current directory; the working directory holds a
  // tool, yet the lookup must not find it.
  call.environment.set("PATH", "::" + (tmp.path() / "empty").string() + ":");
  auto result = runner.run_captured(call);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST_F(ProgramLookup, RelativePathStartsFromTheWorkingDirectory) {
  // A name with a slash is not looked up on PATH but resolved against the working directory, here
  // "b".
  auto result = runner.run_captured({.argv = {"./tool"}, .working_directory = tmp.path() / "b"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), "b\n");
}

TEST_F(ProgramLookup, UnsetPathMeansBinAndUsrBin) {
  // The empty Environment has no PATH, and "echo" must still be found in the default directories.
  auto result = runner.run_captured({.argv = {"echo", "found"}, .environment = Environment()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), "found\n");
}

TEST_F(ProgramLookup, StartFailuresReadAsTheSystemsTextInEveryWay) {
  // An executable file without an interpreter line: execvp would hand it to /bin/sh, but the
  // runner must report the exec error.
  const auto no_shebang = tmp.write("no-shebang", "echo this would need a shell\n");
  std::filesystem::permissions(no_shebang, std::filesystem::perms(0755));
  struct Case {
    std::vector<std::string> argv;
    std::filesystem::path working_directory;
    std::string error;
  };
  // The directory and the non-executable file both give permission denied; a path through a
  // regular file gives not-a-directory; a missing working directory is named in the text.
  const std::vector<Case> cases = {
      {{"/nonexistent/program"}, {}, "No such file or directory (os error 2)"},
      {{"tessaline-no-such-program"}, {}, "No such file or directory (os error 2)"},
      {{""}, {}, "No such file or directory (os error 2)"},
      {{(tmp.path() / "plain/tool").string()}, {}, "Permission denied (os error 13)"},
      {{tmp.path().string()}, {}, "Permission denied (os error 13)"},
      {{"/etc/hostname/x"}, {}, "Not a directory (os error 20)"},
      // A file the kernel cannot execute is an error, never a script for a shell.
      {{no_shebang.string()}, {}, "Exec format error (os error 8)"},
      {{"/bin/true"}, "/nonexistent", "working directory \"/nonexistent\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const ProcessCall call{.argv = c.argv, .working_directory = c.working_directory};
    const std::string shown = ::testing::PrintToString(c.argv);
    // The same call in all three ways; each must fail before anything runs and with identical
    // text.
    auto captured = runner.run_captured(call);
    auto inherited = runner.run_inherited(call);
    auto detached = runner.start_detached(call);
    ASSERT_FALSE(captured) << shown;
    ASSERT_FALSE(inherited) << shown;
    ASSERT_FALSE(detached) << shown;
    EXPECT_EQ(captured.error(), c.error) << "captured " << shown;
    EXPECT_EQ(inherited.error(), c.error) << "inherited " << shown;
    EXPECT_EQ(detached.error(), c.error) << "detached " << shown;
  }
}

TEST_F(ProgramLookup, WorkingDirectoryIsTheGivenOne) {
  // -P resolves symbolic links, so the expected path is canonical too; tmp may lie under a linked
  // directory.
  auto result = runner.run_captured({.argv = {"/bin/pwd", "-P"}, .working_directory = tmp.path() / "b"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), std::filesystem::canonical(tmp.path() / "b").string() + "\n");
}

// ---- How the child ends --------------------------------------------------------------------

TEST(Process, ExitStatusTellsCodeFromSignal) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  // `kill ... $$` makes the shell signal itself, so the status must report the signal, not an exit
  // code.
  const std::vector<Case> cases = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)},
  };
  for (const auto& c : cases) {
    auto captured = runner.run_captured(sh(c.script));
    auto inherited = runner.run_inherited(sh(c.script));
    ASSERT_TRUE(captured) << c.script << ": " << captured.error();
    ASSERT_TRUE(inherited) << c.script << ": " << inherited.error();
    EXPECT_EQ(captured->status, c.status) << "captured: " << c.script << " gave " << captured->status.describe();
    EXPECT_EQ(*inherited, c.status) << "inherited: " << c.script << " gave " << inherited->describe();
    // Only exit code 0 counts as success; a killed child does not.
    EXPECT_EQ(captured->status.success(), c.status == ExitStatus::exited(0)) << c.script;
  }
}

// The child starts with default signal actions and nothing blocked, whatever the application
// (here the test's thread) has set up for itself.
TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // SIGPIPE ignored and SIGTERM blocked in this thread; an ignored action and the signal mask both
  // survive exec, so a child that kept them would survive its own kill and exit 0.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term;
  sigset_t old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  // The "exit 0" runs only if the signal failed to end the shell, which would show up as a status
  // of exited(0).
  auto piped = runner.run_captured(sh("kill -PIPE $$; exit 0"));
  auto termed = runner.run_inherited(sh("kill -TERM $$; exit 0"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(piped) << piped.error();
  ASSERT_TRUE(termed) << termed.error();
  EXPECT_EQ(piped->status, ExitStatus::killed_by(SIGPIPE)) << piped->status.describe();
  EXPECT_EQ(*termed, ExitStatus::killed_by(SIGTERM)) << termed->describe();
}

TEST(Process, TimeOutKillsTheChildAndSaysSo) {
  struct Case {
    const char* name;
    ProcessWay way;
    std::string script;
  };
  // With output closed, the pipes reach end of file while the child still runs, so the time limit
  // has to end the wait on its own.
  const std::vector<Case> cases = {
      {"captured, output open", ProcessWay::captured, "echo $$ > \"$1\"; exec sleep 30"},
      {"captured, output closed", ProcessWay::captured, "echo $$ > \"$1\"; exec sleep 30 >&- 2>&-"},
      {"inherited", ProcessWay::inherited, "echo $$ > \"$1\"; exec sleep 30"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto pid_file = tmp.path() / "pid";
    auto call = sh(c.script, {pid_file.string()});
    // 300 ms against a 30-second sleep: only the time limit can end the call in time.
    call.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = c.way == ProcessWay::captured ? runner.run_captured(call).error()
                                                            : runner.run_inherited(call).error();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "timed out after 300 ms; the process was killed") << c.name;
    EXPECT_GE(elapsed, 300ms) << c.name;
    // One second of slack over the limit, still far below the sleep, shows the child was not
    // waited out.
    EXPECT_LT(elapsed, 1300ms) << c.name;
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << c.name;
    // Killed and reaped: the process is gone entirely, not even a zombie.
    EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

TEST(Process, AStopKillsTheChildAndSaysSo) {
  struct Case {
    const char* name;
    ProcessWay way;
    std::string script;
    bool stopped_before;  // requested before the call, else while the child runs
  };
  const std::vector<Case> cases = {
      {"captured, output open", ProcessWay::captured, "echo $$ > \"$1\"; exec sleep 30", false},
      {"captured, output closed", ProcessWay::captured, "echo $$ > \"$1\"; exec sleep 30 >&- 2>&-", false},
      {"inherited", ProcessWay::inherited, "echo $$ > \"$1\"; exec sleep 30", false},
      {"captured, stopped already", ProcessWay::captured, "echo $$ > \"$1\"; exec sleep 30", true},
      {"inherited, stopped already", ProcessWay::inherited, "echo $$ > \"$1\"; exec sleep 30", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto pid_file = tmp.path() / "pid";
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    auto call = sh(c.script, {pid_file.string()});
    call.stop = stop.get_token();
    // Requests the stop only after the shell has written its pid, so the stop lands while the
    // child runs; for a stop requested beforehand it returns at once.
    std::thread quitter([&] {
      if (c.stopped_before) return;
      while (read_file(pid_file).empty()) std::this_thread::sleep_for(5ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string error = c.way == ProcessWay::captured ? runner.run_captured(call).error()
                                                            : runner.run_inherited(call).error();
    quitter.join();
    EXPECT_EQ(error, "cancelled; the process was killed") << c.name;
    // 20 s is below the 30-second sleep, so a longer call means the stop did not kill the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name << ": the child ran to its end";
    const std::string pid_text = read_file(pid_file);
    if (pid_text.empty()) continue;  // stopped before the shell wrote its pid
    EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
}

TEST(Process, RunWithinItsTimeLimitEndsNormally) {
  auto call = sh("echo done; exit 4");
  // A generous limit that the call must not reach; the result must be the child's own output and
  // exit code.
  call.timeout = 10s;
  auto captured = runner.run_captured(call);
  auto inherited = runner.run_inherited(sh("exit 4"));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(text(captured->out), "done\n");
  EXPECT_EQ(captured->status, ExitStatus::exited(4));
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(*inherited, ExitStatus::exited(4));
}

// ---- Standard streams ----------------------------------------------------------------------

TEST(Process, LargeInputAndInterleavedOutputDoNotDeadlock) {
  // tee writes every chunk to both streams in turn: a parent that read one stream to its end
  // before the other would stall once the other's pipe filled.
  Bytes input(8 * 1024 * 1024);
  // The byte pattern repeats every 251 bytes, which divides no power-of-two buffer size, so a
  // dropped, repeated or swapped chunk shows as a mismatch.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  auto call = sh("tee /dev/stderr");
  // Eight MiB is far more than a pipe holds, so the runner must write input while it reads both
  // outputs.
  call.input = input;
  call.timeout = 60s;  // a deadlock fails the test instead of hanging it
  auto result = runner.run_captured(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->status.success()) << result->status.describe();
  // The size is compared on its own first, so a short read shows as a length rather than a bare
  // mismatch.
  EXPECT_EQ(result->out.size(), input.size());
  EXPECT_TRUE(result->out == input) << "standard output differs from the input";
  EXPECT_TRUE(result->err == input) << "standard error differs from the input";
}

TEST(Process, OutputAndErrorAreKeptApart) {
  // Writes alternate between the streams, and each stream must hold only its own text in order.
  auto result = runner.run_captured(sh("printf out; printf err >&2; printf ' more'"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), "out more");
  EXPECT_EQ(text(result->err), "err");
}

// The test process's own standard input is a pipe holding a line, as an application's might.
class ApplicationInput : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // The write end stays open in the test process, so a child reading past the line blocks
    // instead of seeing end of input.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    ASSERT_EQ(::write(write_end_, "from the application\n", 21), 21);
    // The test process's descriptor 0 now reads from the pipe holding "from the application".
    swap_.emplace(0, read_end_);
  }
  void TearDown() override {
    swap_.reset();
    ::close(read_end_);
    ::close(write_end_);  // held open until now: a child reading it would wait, not see EOF
  }

  int read_end_ = -1;
  int write_end_ = -1;
  std::optional<StreamSwap> swap_;
};

// Prints "read: <line>" for a first line, or "end of input" if there is none.
constexpr const char* report_first_line =
    "if IFS= read -r line; then printf 'read: %s' \"$line\"; else printf 'end of input'; fi";

TEST_F(ApplicationInput, CapturedChildSeesEndOfInputAtOnce) {
  auto call = sh(report_first_line);
  // If the child inherited the application's pipe it would block on it; the limit turns that into
  // a failure instead of a hang.
  call.timeout = 5s;
  auto result = runner.run_captured(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text(result->out), "end of input");
}

TEST_F(ApplicationInput, InheritedChildReadsTheApplicationsInput) {
  // Exit 0 only if the child read the application's line from the pipe as descriptor 0.
  auto call = sh("IFS= read -r line && [ \"$line\" = 'from the application' ]");
  call.timeout = 5s;
  auto result = runner.run_inherited(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ExitStatus::exited(0));
}

TEST_F(ApplicationInput, GivenInputReplacesTheApplicationsInEveryWay) {
  TempDir tmp;
  const auto seen = tmp.path() / "seen";
  // Succeeds only if the first line is the given one and no second line follows, so the
  // application's line must not follow the given input.
  const std::string check_token = "IFS= read -r line && [ \"$line\" = 'secret token' ] && ! read -r more";
  auto captured_call = sh(report_first_line);
  auto inherited_call = sh(check_token);
  // A detached call returns no output, so the script writes its report to the file named in $1 for
  // await_file.
  auto detached_call = sh(std::string(report_first_line) + " > \"$1\"", {seen.string()});
  for (auto* call : {&captured_call, &inherited_call, &detached_call}) call->input = bytes("secret token\n");
  // The detached call gets no limit: a detached program must not take one.
  captured_call.timeout = inherited_call.timeout = 5s;

  auto captured = runner.run_captured(captured_call);
  auto inherited = runner.run_inherited(inherited_call);
  auto detached = runner.start_detached(detached_call);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(text(captured->out), "read: secret token");
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(*inherited, ExitStatus::exited(0));
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ(await_file(seen), "read: secret token");
}

TEST(Process, InheritedChildWritesToTheApplicationsStreams) {
  TempDir tmp;
  OutputFile out(tmp.path() / "out");
  OutputFile err(tmp.path() / "err");
  // The result is kept in an optional so the assertions run after both swaps have ended.
  std::optional<Result<ExitStatus>> result;
  {
    StreamSwap out_swap(1, out.fd());
    StreamSwap err_swap(2, err.fd());
    // An inherited child writes straight to descriptors 1 and 2, which now point at the two files.
    result = runner.run_inherited(sh("echo to-out; echo to-err >&2"));
  }
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(out.content(), "to-out\n");
  EXPECT_EQ(err.content(), "to-err\n");
}

// ---- Descriptors ---------------------------------------------------------------------------

// Descriptor -> target of the links in `ls -l /proc/self/fd` output.
std::map<int, std::string> listed_descriptors(const std::string& listing) {
  std::map<int, std::string> out;
  for (const auto& line : split(listing, '\n')) {
    // Lines without " -> " (the "total" line) are skipped; in "... 0 -> /dev/null" the word before
    // the arrow is the descriptor and the text after it the target.
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    out[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return out;
}

// Only 0, 1, 2 and the directory ls itself opens to read /proc/self/fd.
void expect_only_standard_descriptors(const std::string& listing, const std::string& way) {
  const auto fds = listed_descriptors(listing);
  for (int standard : {0, 1, 2}) EXPECT_EQ(fds.count(standard), 1u) << way << ": no descriptor " << standard;
  for (const auto& [fd, target] : fds) {
    if (fd > 2) {
      // rfind with position 0 returns 0 only when the target starts with "/proc/".
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << way << ": descriptor " << fd << " -> " << target;
    }
  }
}

TEST(Process, ChildGetsNoOtherDescriptorOfTheApplication) {
  // Opened the careless way, without close-on-exec, as a library might.
  const int leaky_file = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_GE(leaky_file, 0);
  ASSERT_EQ(::pipe(leaky_pipe), 0);

  const ProcessCall list{.argv = {"ls", "-l", "/proc/self/fd"}};
  auto captured = runner.run_captured(list);
  // With input, the runner also opens a pipe for the child's standard input, which must not show
  // up as an extra descriptor either.
  ProcessCall list_with_input = list;
  list_with_input.input = bytes("input");
  auto captured_with_input = runner.run_captured(list_with_input);

  TempDir tmp;
  OutputFile inherited_out(tmp.path() / "inherited");
  OutputFile detached_out(tmp.path() / "detached");
  std::optional<Result<ExitStatus>> inherited;
  // Results are stored here and checked after the swaps end and the extra descriptors are closed.
  Result<void> detached;
  {
    StreamSwap swap(1, inherited_out.fd());
    inherited = runner.run_inherited(list);
  }
  {
    // The detached child inherits descriptor 1 pointing at the file, and the listing lands there
    // after the call returns.
    StreamSwap swap(1, detached_out.fd());
    detached = runner.start_detached(list);
  }
  ::close(leaky_file);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);

  ASSERT_TRUE(captured) << captured.error();
  ASSERT_TRUE(captured_with_input) << captured_with_input.error();
  ASSERT_TRUE(*inherited) << inherited->error();
  ASSERT_TRUE(detached) << detached.error();
  expect_only_standard_descriptors(text(captured->out), "captured");
  expect_only_standard_descriptors(text(captured_with_input->out), "captured with input");
  expect_only_standard_descriptors(inherited_out.content(), "inherited");
  expect_only_standard_descriptors(await_file(tmp.path() / "detached"), "detached");
  // With no input given, the captured child's standard input is /dev/null.
  EXPECT_EQ(listed_descriptors(text(captured->out)).at(0), "/dev/null");
}

// ---- Detached ------------------------------------------------------------------------------

TEST(Process, DetachedProgramOutlivesTheCallAndIsNobodysZombie) {
  TempDir tmp;
  // Runs until the test says go: the call cannot have waited for its end.
  auto call = sh("while [ ! -e go ]; do sleep 0.02; done; echo $$ > done");
  call.working_directory = tmp.path();
  auto started = runner.start_detached(call);
  ASSERT_TRUE(started) << started.error();

  // Nothing is left for this process to reap, neither the program nor an intermediate.
  errno = 0;
  // waitpid with -1 and WNOHANG fails with ECHILD only when this process has no children at all,
  // so no intermediate process or the program itself is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  tmp.write("go", "");
  // Creating "go" releases the loop; the pid then shows the program ran to its end after
  // start_detached returned.
  const std::string pid_text = await_file(tmp.path() / "done");
  ASSERT_FALSE(pid_text.empty()) << "the detached program never finished";
  EXPECT_NE(std::stoi(pid_text), ::getpid());
}

}  // namespace
}  // namespace tessaline
