/*
 * Tests the file helpers: read_file and read_file_text with their FileError kinds and size limit,
 * atomic_replace with its mode, symlink and failure rules, and FileReplacement, which writes a new
 * version in pieces to a temporary file beside the target and renames it over the target at
 * commit. The remaining tests cover write_if_changed and UniqueFd ownership. The helpers stat
 * paths for mode and inode, list folders to prove no temporary file remains, and count
 * /proc/self/fd entries to prove no descriptor leaks. Tests that must not run as root, or need a
 * low file-size limit, run through in_child, which forks and sends the body's text back over a
 * pipe. Temporary files are named ".NAME.tmp-" plus a suffix, in the target's folder.
 */
#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A failed read yields "<error text>", so a comparison fails with a readable message instead of
// the test stopping on a bad access.
std::string read_text(const fs::path& path) {
  auto content = read_file_text(path);
  return content ? *content : "<" + content.error().text() + ">";
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type; a
// path that cannot be stat'ed gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// 0 stands for a path that cannot be stat'ed, so a file created where none stood always shows a
// changed inode.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in `dir`, to show what a failed or interrupted replace left behind.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// The directory iterator holds a descriptor of its own while counting, but it does so at every
// count, so two counts still compare.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask() returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs `body` in a forked child and gives back the text it returns, for what must not touch
// the test process itself: dropping root, lowering resource limits.
std::string in_child(const std::function<std::string()>& body) {
  // After fork both processes hold both pipe ends, and O_CLOEXEC only matters on exec.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "<pipe failed>";
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  // The child writes its whole text in one call and leaves through _exit, which skips atexit
  // handlers and stdio flushing, so the copied test process state does not wind itself down a
  // second time.
  if (pid == 0) {
    const std::string text = body();
    const ssize_t ignored = ::write(write_end.get(), text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  // The parent drops its copy of the write end, or the read loop would never see end of file.
  write_end.reset();
  std::string text;
  char buffer[4096];
  // Reads until end of file (0) or an error (-1).
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed or exited nonzero gives a marker with the raw wait status instead of
  // its text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed: status " + std::to_string(status) + ">";
  return text;
}

// ---- read_file ----------------------------------------------------------------------------

TEST(ReadFile, MissingIsToldApartFromFailed) {
  TempDir dir;
  dir.write("plain.txt", "x");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* relative;
    FileError::Kind kind;
    const char* text;
  };
  // Only ENOENT counts as missing, even when a parent folder is absent; every other errno is a
  // failure, and both texts follow the "text (os error N)" form.
  const Case cases[] = {
      {"absent.txt", FileError::Kind::missing, "No such file or directory (os error 2)"},
      {"absent-folder/a.txt", FileError::Kind::missing, "No such file or directory (os error 2)"},
      // A directory cannot be read, root or not.
      {"folder", FileError::Kind::failed, "Is a directory (os error 21)"},
      // A file in the way of a folder is a broken path, not an absent file.
      {"plain.txt/a.txt", FileError::Kind::failed, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    const auto bytes = read_file(dir.path() / c.relative);
    const auto text = read_file_text(dir.path() / c.relative);
    ASSERT_FALSE(bytes) << c.relative;
    ASSERT_FALSE(text) << c.relative;
    EXPECT_EQ(bytes.error().kind(), c.kind) << c.relative;
    // missing() agrees with kind() in every case.
    EXPECT_EQ(bytes.error().missing(), c.kind == FileError::Kind::missing) << c.relative;
    EXPECT_EQ(bytes.error().text(), c.text) << c.relative;
    EXPECT_EQ(text.error().text(), c.text) << c.relative;
  }
}

TEST(ReadFile, ReadsWholeContentWhateverTheSizeSays) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
  };
  // 200 KiB plus 3 bytes of i*7 contains NUL bytes at every multiple of 256, so the read must
  // neither stop at a NUL nor end after one chunk.
  std::string binary(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const Case cases[] = {{"empty", ""}, {"short", "abc\n"}, {"several chunks with NUL bytes", binary}};
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.content);
    const auto text = read_file_text(path);
    ASSERT_TRUE(text) << c.name << ": " << text.error().text();
    EXPECT_EQ(*text, c.content) << c.name;
    const auto bytes = read_file(path);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(testing::text(*bytes), c.content) << c.name;
  }
  // The kernel says size 0 for this file, yet it has content.
  const auto status = read_file_text("/proc/self/status");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_NE(status->find("Pid:"), std::string::npos) << *status;
}

// Trace with a limit of 5: the 5-byte file is read whole, while the 6-byte file is refused with
// EFBIG text and is not reported as missing.
TEST(ReadFile, ALimitStopsTheReadOneBytePastIt) {
  TempDir dir;
  const auto exact = dir.write("exact", "12345");
  const auto over = dir.write("over", "123456");
  ASSERT_TRUE(read_file_text(exact, 5));
  EXPECT_EQ(*read_file_text(exact, 5), "12345");
  const auto refused = read_file_text(over, 5);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().missing());
  EXPECT_EQ(refused.error().text(), "File too large (os error 27)");
  // Endless content without a size: the read ends at the limit instead of going on forever.
  const auto endless = read_file("/dev/zero", 1024 * 1024);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "File too large (os error 27)");
}

// ---- atomic_replace -----------------------------------------------------------------------

TEST(AtomicReplace, PermissionBits) {
  // With this umask a new file cannot come out 0644, so kept or given bits that do show the
  // umask was bypassed.
  ScopedUmask umask(027);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    std::optional<mode_t> given;
    mode_t expected;
  };
  // Trace under umask 027: a new file without a mode gets 0644 & ~027 = 0640. A given 0755 is
  // applied as is, where the umask would give 0750. Existing 0754 is kept, where the umask would
  // also give 0750.
  const Case cases[] = {
      {"new file, no mode: 0644 less the umask", std::nullopt, std::nullopt, 0640},
      {"new file, mode given", std::nullopt, 0755, 0755},
      {"existing bits kept", 0600, std::nullopt, 0600},
      {"existing bits kept even where the umask would clear them", 0754, std::nullopt, 0754},
      {"given mode wins over existing bits", 0644, 0700, 0700},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "file";
    if (c.existing) {
      dir.write("file", "old");
      fs::permissions(path, static_cast<fs::perms>(*c.existing));
    }
    const auto r = atomic_replace(path, byte_view("new content"), c.given);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(read_text(path), "new content") << c.name;
    EXPECT_EQ(mode_of(path), c.expected) << c.name << std::oct << ": got 0" << mode_of(path);
    // Only the target remains, so the temporary file was renamed into place.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"file"}) << c.name;
  }
}

// The replace follows both links and renames onto the final file in b/, so both links stay links,
// the relative one is read from its own folder, and no temporary file appears in a/.
TEST(AtomicReplace, ReplacesTheFileALinkChainNamesAndKeepsTheLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  const fs::path target = dir.write("b/settings.yaml", "old");
  fs::permissions(target, static_cast<fs::perms>(0600));
  // a/first -> ../b/second (relative, resolved from a/) -> absolute path of the file.
  fs::create_symlink(target, dir.path() / "b/second");
  fs::create_symlink("../b/second", dir.path() / "a/first");

  const auto r = atomic_replace(dir.path() / "a/first", byte_view("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(target), "new");
  // The final file's 0600 bits carry over to its new content.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "a/first"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "a/first"), "../b/second");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "b/second"));
  EXPECT_EQ(entries(dir.path() / "a"), std::set<std::string>{"first"});
  EXPECT_EQ(entries(dir.path() / "b"), (std::set<std::string>{"second", "settings.yaml"}));
}

TEST(AtomicReplace, DanglingLinkGetsItsTargetCreated) {
  TempDir dir;
  fs::create_symlink("real.json", dir.path() / "link.json");
  const auto r = atomic_replace(dir.path() / "link.json", byte_view("{}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
  EXPECT_EQ(read_text(dir.path() / "real.json"), "{}");
}

// Each error names the failing step and path and ends in the OS text, while the folder listing and
// the descriptor count stay as they were.
TEST(AtomicReplace, FailuresSayWhatFailedAndLeaveNoTrace) {
  TempDir dir;
  dir.write("folder/inside", "x");
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  const auto before = entries(dir.path());
  const std::size_t descriptors = open_descriptors();
  struct Case {
    const char* relative;
    std::string prefix;  // the error text starts with this
    std::string os_text;  // and ends with this
  };
  // An absent folder fails when the temporary file is created, and the two links naming each other
  // fail with ELOOP while being followed. Renaming a file over the folder fails with EISDIR, after
  // the temporary file already exists.
  const Case cases[] = {
      {"absent/file", "create a temporary file in " + (dir.path() / "absent").string() + ": ",
       "No such file or directory (os error 2)"},
      {"loop-a", "follow the links from " + (dir.path() / "loop-a").string() + ": ",
       "Too many levels of symbolic links (os error 40)"},
      // The temporary file is written whole before the rename fails; it must go again.
      {"folder", "rename " + dir.path().string() + "/.folder.tmp-", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto r = atomic_replace(dir.path() / c.relative, byte_view("content"));
    ASSERT_FALSE(r) << c.relative;
    // rfind with position 0 returns 0 only when the error starts with the prefix.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.relative << ": " << r.error();
    EXPECT_TRUE(r.error().ends_with(c.os_text)) << c.relative << ": " << r.error();
    EXPECT_EQ(entries(dir.path()), before) << c.relative;
    EXPECT_EQ(open_descriptors(), descriptors) << c.relative;
  }
  // The failed rename left the folder's content alone.
  EXPECT_EQ(read_text(dir.path() / "folder/inside"), "x");
}

TEST(AtomicReplace, ReadOnlyFolderFailsAndLeavesTheTargetAsItWas) {
  TempDir dir;
  // Root writes into read-only folders, so the attempt runs in a child that is not root.
  const bool root = ::geteuid() == 0;
  // As root, the folder is handed to kNobody and the child switches to that user, so the folder's
  // 0555 bits apply to its owner and creating a file is refused.
  constexpr uid_t kNobody = 65534;
  const fs::path folder = dir.path() / "ro";
  const fs::path target = dir.write("ro/desktop.yaml", "old: true\n");
  // 0711 on the test folder lets the other user reach ro/ without listing the test folder.
  fs::permissions(dir.path(), static_cast<fs::perms>(0711));
  fs::permissions(folder, static_cast<fs::perms>(0555));
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }

  const std::string error = in_child([&]() -> std::string {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "<cannot drop root>";
    const auto r = atomic_replace(target, byte_view("old: false\n"));
    return r ? "<replaced>" : r.error();
  });
  // The failure comes at temporary file creation, before anything exists beside the target.
  EXPECT_EQ(error, "create a temporary file in " + folder.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_text(target), "old: true\n");
  EXPECT_EQ(entries(folder), std::set<std::string>{"desktop.yaml"});
  // Write permission comes back so the file inside can be deleted afterwards.
  fs::permissions(folder, static_cast<fs::perms>(0755));
}

TEST(AtomicReplace, WriteFailureRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.write("agentd.json", "{\"old\":1}");
  const std::string big(256 * 1024, 'x');
  // A file size limit makes write() fail half way with EFBIG, whoever runs the test.
  const std::string error = in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so the write returns EFBIG instead of the default signal ending the
    // child. The limit is a quarter of the 256 KiB content, so the write fails part way through.
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "<setrlimit failed>";
    const auto r = atomic_replace(target, byte_view(big));
    return r ? "<replaced>" : r.error();
  });
  // The error names the write step and the temporary path; the old content and a lone target
  // remain.
  EXPECT_EQ(error.rfind("write " + dir.path().string() + "/.agentd.json.tmp-", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(": File too large (os error 27)")) << error;
  EXPECT_EQ(read_text(target), "{\"old\":1}");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"agentd.json"});
}

// ---- FileReplacement: atomic_replace in pieces ---------------------------------------------

TEST(FileReplacement, WritesPiecesBesideTheTargetAndReplacesItOnlyAtTheCommit) {
  TempDir dir;
  const fs::path target = dir.write("tessaline", "old program");
  ::chmod(target.c_str(), 0750);
  // The old inode shows the target is untouched until the commit.
  const ino_t old_inode = inode_of(target);

  // begin creates the temporary file with the target's 0750 bits from the start, so no later chmod
  // is needed.
  auto replacement = FileReplacement::begin(target);
  ASSERT_TRUE(replacement) << replacement.error();
  const fs::path temp = replacement->temporary_path();
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_EQ(temp.filename().string().rfind(".tessaline.tmp-", 0), 0u) << temp;
  EXPECT_EQ(replacement->target(), target);
  EXPECT_EQ(mode_of(temp), 0750u) << "the target's bits from the start";

  std::string whole;
  for (int piece = 0; piece < 50; ++piece) {
    const std::string text = "piece " + std::to_string(piece) + ";";
    ASSERT_TRUE(replacement->write(byte_view(text)));
    whole += text;
  }
  // What was written can be read back through the descriptor (the updater maps it) while the
  // target still holds the old content.
  std::string back(whole.size(), '\0');
  // pread reads from offset 0 without moving the descriptor's file offset.
  ASSERT_EQ(::pread(replacement->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, whole);
  EXPECT_EQ(read_text(target), "old program");
  EXPECT_EQ(inode_of(target), old_inode);

  // The commit renames the temporary file over the target. After it, a second commit and any write
  // fail without touching the target.
  ASSERT_TRUE(replacement->commit());
  EXPECT_EQ(read_text(target), whole);
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"tessaline"});
  EXPECT_FALSE(replacement->commit()) << "a second commit";
  EXPECT_FALSE(replacement->write(byte_view("late"))) << "a write after the commit";
  EXPECT_EQ(read_text(target), whole);
}

TEST(FileReplacement, AReplacementDroppedBeforeItsCommitLeavesNoTrace) {
  TempDir dir;
  const fs::path target = dir.write("tessaline", "old program");
  // Counted before begin, so the descriptor of the temporary file is included in the later check.
  const std::size_t descriptors = open_descriptors();
  {
    auto replacement = FileReplacement::begin(target);
    ASSERT_TRUE(replacement) << replacement.error();
    ASSERT_TRUE(replacement->write(byte_view("half a new progr")));
    // The target plus the temporary file.
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    // Moved on (as a Result hands it over): the object that holds it last removes the file.
    FileReplacement moved = std::move(*replacement);
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
  // The moved-from object held nothing, so the file is removed and the descriptor closed exactly
  // once, when `moved` leaves scope.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"tessaline"});
  EXPECT_EQ(read_text(target), "old program");
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The crash test of atomic_replace, a writer killed at random moments, runs beside the
// installer's in tests/daemon_manager (Replacement.KilledWriterLeavesAWholeFile): both writers
// share the same ending.

// ---- write_if_changed ---------------------------------------------------------------------

TEST(WriteIfChanged, WritesOnlyWhatDiffers) {
  // Umask 022 gives a new file 0644, the final_mode of every case without a mode.
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nothing: no file
    std::string content;
    std::optional<mode_t> mode;
    bool wrote;
    mode_t final_mode;
  };
  // "same size, other content" shows the bytes are compared, not only the size. A given mode that
  // differs forces a rewrite even with equal content, while an equal given mode does not.
  const Case cases[] = {
      {"missing file", std::nullopt, "abc", std::nullopt, true, 0644},
      {"same content", "abc", "abc", std::nullopt, false, 0644},
      {"same size, other content", "abc", "abd", std::nullopt, true, 0644},
      {"other size", "abc", "abcd", std::nullopt, true, 0644},
      {"same content and mode", "abc", "abc", 0644, false, 0644},
      {"same content, other mode", "abc", "abc", 0755, true, 0755},
      {"empty file stays", "", "", std::nullopt, false, 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "file";
    if (c.existing) dir.write("file", *c.existing);
    // 0 for the missing file, so the file it creates counts as a change.
    const ino_t before = inode_of(path);
    const auto r = write_if_changed(path, byte_view(c.content), c.mode);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.wrote) << c.name;
    EXPECT_EQ(read_text(path), c.content) << c.name;
    EXPECT_EQ(mode_of(path), c.final_mode) << c.name;
    // A rewrite goes through a new file, so the inode tells whether anything was written.
    EXPECT_EQ(inode_of(path) != before, c.wrote) << c.name;
  }
}

TEST(WriteIfChanged, UninspectablePathIsAnError) {
  TempDir dir;
  dir.write("plain", "x");
  const auto r = write_if_changed(dir.path() / "plain/file", byte_view("abc"));
  ASSERT_FALSE(r);
  // A path broken by a file in the way is an error from the "inspect" step, not a missing file to
  // create.
  EXPECT_EQ(r.error(), "inspect " + (dir.path() / "plain/file").string() + ": Not a directory (os error 20)");
}

// ---- UniqueFd -----------------------------------------------------------------------------

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverHappensToIt) {
  // Two open descriptors, to watch which owner closes which.
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(a);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);
    second = UniqueFd(b);  // closes a
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    UniqueFd& same = second;
    second = std::move(same);  // a self-move keeps the descriptor
    EXPECT_TRUE(is_open(b));
    // release hands the descriptor back unclosed and leaves the owner empty, which tests false.
    const int released = second.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(second);
  }
  EXPECT_TRUE(is_open(b));  // released: not closed by the owner that let go
  // A temporary owner takes b and reset closes it; the destructor then finds nothing left to
  // close.
  UniqueFd(b).reset();
  EXPECT_FALSE(is_open(b));
}

}  // namespace
}  // namespace tessaline
