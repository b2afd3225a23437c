// The store: resolved once, saves that keep each other's entries, and what a failed save
// leaves behind. HOME is a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/desktop_config.h"
#include "config/store.h"
#include "config_testing.h"
#include "support/files.h"
#include "test_support.h"

namespace tessaline::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// kDefault is the store's default origin for a file that lacks the key, and kProbed is what the
// fallback returns, so each test can tell which source a value came from.
constexpr const char* kDefault = "https://primary.test";
constexpr const char* kProbed = "https://probed.test";

// Each test gets a fresh temporary home, so no file or folder carries over from another test.
class StoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / ".tessaline"; }
  fs::path file() const { return folder() / "desktop.yaml"; }

  // A store over file(), whose fallback counts its calls and takes `fallback_delay`.
  ConfigStore store() {
    // The store receives a path function (always successful here), the default origin, and a
    // fallback that runs when the file gives no usable config.
    return ConfigStore([this]() -> Result<fs::path> { return file(); }, kDefault, [this] {
      // The counter is atomic because the fallback runs on whichever thread resolves first, as in
      // the concurrency test.
      ++fallback_calls_;
      // The delay keeps a first resolution running long enough for concurrent callers to overlap
      // it.
      std::this_thread::sleep_for(fallback_delay_);
      return DesktopConfig{kProbed, std::nullopt, std::nullopt, std::nullopt};
    });
  }
  void write_file(std::string_view content) { home_.write(".tessaline/desktop.yaml", content); }
  // A read error becomes its text in angle brackets, so a comparison fails and shows the reason
  // instead of stopping the test.
  std::string file_text() const {
    const auto text = read_file_text(file());
    return text ? *text : "<" + text.error().text() + ">";
  }
  // Parses the file as it is on disk now, apart from anything the store holds in memory.
  std::optional<DesktopConfig> file_config() const { return parse_desktop_yaml(file_text(), "<default>"); }

  TempDir home_;
  std::atomic<int> fallback_calls_{0};
  std::chrono::milliseconds fallback_delay_{0};
};

const DesktopConfig kProbedConfig{kProbed, std::nullopt, std::nullopt, std::nullopt};

TEST_F(StoreTest, ReadyOnlyOnceTheAnswerIsAtHandAndWithoutReadingAnything) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool ready_after_load;
  };
  // Loading a usable file makes the store ready at once. With no file or an invalid file it stays
  // unready, because only the fallback can answer, and load never calls the fallback.
  const Case cases[] = {
      {"a usable file", "dashboard_origin: https://file.test\n", true},
      {"no file: the origins must be probed first", std::nullopt, false},
      {"an invalid file", "window: {width: -1}\n", false},
  };
  for (const auto& c : cases) {
    if (c.file) write_file(*c.file);
    auto s = store();
    EXPECT_FALSE(s.ready()) << c.name << ": nothing has been read yet";
    s.load();
    EXPECT_EQ(s.ready(), c.ready_after_load) << c.name;
    EXPECT_EQ(fallback_calls_.load(), 0) << c.name;
    (void)s.resolved();
    EXPECT_TRUE(s.ready()) << c.name;
    // Removing the folder and resetting the counter lets the next case start from an empty home.
    fs::remove_all(folder());
    fallback_calls_ = 0;
  }
}

TEST_F(StoreTest, ResolvesFromTheFileWithoutTheFallback) {
  write_file("dashboard_origin: https://file.test\nwindow: {x: 5}\n");
  auto s = store();
  // Missing window keys are filled in: {x: 5} gives x 5, y 0, width 1280 and height 860.
  EXPECT_EQ(s.resolved(), (DesktopConfig{"https://file.test", std::nullopt, std::nullopt, WindowGeometry{5, 0, 1280, 860}}));
  EXPECT_EQ(s.resolved().dashboard_origin, "https://file.test");
  EXPECT_EQ(fallback_calls_, 0);
}

TEST_F(StoreTest, AnEmptyMappingNeedsNoFallback) {
  write_file("{}\n");
  auto s = store();
  // An empty mapping is a valid file: the origin falls back to the default and the fallback is
  // never called.
  EXPECT_EQ(s.resolved(), (DesktopConfig{kDefault, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(fallback_calls_, 0);
}

TEST_F(StoreTest, MissingOrInvalidFileFallsBackOnceAndStaysUntouched) {
  // A null pointer stands for no file at all; the other entries are an invalid window, an empty
  // text and a sequence instead of a mapping.
  for (const char* content : {static_cast<const char*>(nullptr), "window: {width: -1}\n", "", "[]\n"}) {
    SCOPED_TRACE(content ? "file: " + shown(content) : std::string("no file"));
    fs::remove_all(folder());
    if (content) write_file(content);
    fallback_calls_ = 0;
    auto s = store();
    EXPECT_EQ(s.resolved(), kProbedConfig);
    // A second resolved() reuses the first answer, so the fallback still counts one call.
    EXPECT_EQ(s.resolved(), kProbedConfig);
    EXPECT_EQ(fallback_calls_, 1);
    EXPECT_EQ(fs::exists(file()), content != nullptr);  // the fallback's answer is not written
    if (content) {
      // The invalid file is left exactly as it was.
      EXPECT_EQ(file_text(), content);
    }
  }
}

TEST_F(StoreTest, APathErrorFallsBackAndIsEverySavesAnswer) {
  ConfigStore s([]() -> Result<fs::path> { return Err("HOME is not set"); }, kDefault,
                [] { return kProbedConfig; });
  // When the path function fails, resolution still goes through the fallback. Each save then
  // returns the path error's text, and latest_window stays absent because nothing was saved and
  // the probed config has no window.
  EXPECT_EQ(s.resolved(), kProbedConfig);
  EXPECT_EQ(s.save_window_geometry({1, 2, 3, 4}).error(), "HOME is not set");
  EXPECT_EQ(s.save_dashboard_origin("https://x.test").error(), "HOME is not set");
  EXPECT_EQ(s.save(kProbedConfig).error(), "HOME is not set");
  EXPECT_EQ(s.latest_window(), std::nullopt);
  EXPECT_EQ(s.resolved(), kProbedConfig);
}

TEST_F(StoreTest, ConcurrentFirstCallersShareOneResolution) {
  fallback_delay_ = 200ms;
  auto s = store();
  std::atomic<bool> go{false};
  std::vector<DesktopConfig> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread spins until go is set, so all eight first calls start as close together as
    // possible.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Half of them arrive through latest_window(), which resolves first too.
      if (i % 2 == 0) {
        seen[i] = s.resolved();
      } else {
        (void)s.latest_window();
        seen[i] = s.resolved();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Eight callers and a 200 ms fallback still give one fallback call, so all first callers share
  // one resolution.
  EXPECT_EQ(fallback_calls_, 1);
  for (const auto& config : seen) EXPECT_EQ(config, kProbedConfig);
}

TEST_F(StoreTest, SavesKeepEachOthersEntriesAndResolvedStaysFixed) {
  write_file("dashboard_origin: https://start.test\napi_origin: https://api.test\nwindow: {x: 1}\n");
  auto s = store();
  const DesktopConfig start = s.resolved();
  ASSERT_EQ(start.dashboard_origin, "https://start.test");

  // Each save starts from the last state written, not from the resolved config. The API override
  // read from the file survives, and the origin and window saves keep each other.
  ASSERT_TRUE(s.save_dashboard_origin("https://new.test"));
  ASSERT_TRUE(s.save_window_geometry({-40, 30, 1600, 900}));
  EXPECT_EQ(file_config(), (DesktopConfig{"https://new.test", "https://api.test", std::nullopt,
                                          WindowGeometry{-40, 30, 1600, 900}}));
  ASSERT_TRUE(s.save_dashboard_origin("https://newer.test"));
  EXPECT_EQ(file_config(), (DesktopConfig{"https://newer.test", "https://api.test", std::nullopt,
                                          WindowGeometry{-40, 30, 1600, 900}}));
  // Saves never change the config resolved at the start.
  EXPECT_EQ(s.resolved(), start);
  EXPECT_EQ(fallback_calls_, 0);
}

TEST_F(StoreTest, SaveWritesTheWholeConfigAndLaterSavesStartFromIt) {
  auto s = store();
  // An empty API override is present, and it is kept apart from an absent one.
  const DesktopConfig whole{"https://whole.test", "", "ws://w", WindowGeometry{1, 2, 3, 4}};
  ASSERT_TRUE(s.save(whole));
  // A whole-config save writes exactly what write_desktop_yaml produces for it.
  EXPECT_EQ(file_text(), *write_desktop_yaml(whole));
  EXPECT_EQ(s.latest_window(), (WindowGeometry{1, 2, 3, 4}));
  ASSERT_TRUE(s.save_window_geometry({5, 6, 7, 8}));
  EXPECT_EQ(file_config(), (DesktopConfig{"https://whole.test", "", "ws://w", WindowGeometry{5, 6, 7, 8}}));
  // resolved() still gives the fallback's answer, not the content written by the save.
  EXPECT_EQ(s.resolved(), kProbedConfig);
}

TEST_F(StoreTest, LatestWindowIsTheLastSavedElseTheResolvedOne) {
  write_file("window: {width: 1000}\n");
  auto s = store();
  // The file sets only the width, so the other geometry fields take their defaults.
  EXPECT_EQ(s.latest_window(), (WindowGeometry{0, 0, 1000, 860}));
  ASSERT_TRUE(s.save_dashboard_origin("https://x.test"));
  // An origin save keeps the window it carries forward, so latest_window does not change.
  EXPECT_EQ(s.latest_window(), (WindowGeometry{0, 0, 1000, 860}));
  ASSERT_TRUE(s.save_window_geometry({9, 9, 900, 600}));
  EXPECT_EQ(s.latest_window(), (WindowGeometry{9, 9, 900, 600}));
  // The resolved window stays as read, even after a window save.
  EXPECT_EQ(s.resolved().window, (WindowGeometry{0, 0, 1000, 860}));
}

TEST_F(StoreTest, TheFirstSaveCreatesTheFolder) {
  auto s = store();
  ASSERT_FALSE(fs::exists(folder()));
  ASSERT_TRUE(s.save_window_geometry({1, 2, 3, 4}));
  // The first save starts from the probed config, since no file existed. It writes all four keys
  // in a fixed order, absent overrides as null, and the window in block style with every field.
  EXPECT_EQ(file_text(),
            "dashboard_origin: https://probed.test\napi_origin: null\nagentd_ws: null\n"
            "window:\n  x: 1\n  y: 2\n  width: 3\n  height: 4\n");
}

TEST_F(StoreTest, TheSecondNameAndUnknownKeysAreWrittenBackAsTheSchemaSays) {
  write_file("theme: dark\nwindow_geometry:\n  width: 1600\n");
  auto s = store();
  ASSERT_TRUE(s.save_dashboard_origin("https://x.test"));
  // The unknown key "theme" is dropped, and "window_geometry" is read as the window and written
  // back under "window" with the defaults filled in.
  EXPECT_EQ(file_text(),
            "dashboard_origin: https://x.test\napi_origin: null\nagentd_ws: null\n"
            "window:\n  x: 0\n  y: 0\n  width: 1600\n  height: 860\n");
}

// A file that an editor saved with a byte order mark is the user's configuration: the run
// resolves from it without probing, and a save keeps every field the user set. The save writes
// the file by the writing rules, which have no byte order mark.
TEST_F(StoreTest, AFileWithAByteOrderMarkKeepsItsSettingsThroughASave) {
  // The file starts with a byte order mark; the store still reads every field from it without
  // calling the fallback.
  write_file("\xEF\xBB\xBF" "dashboard_origin: https://user.test\napi_origin: https://api.user.test\n"
             "agentd_ws: wss://ws.user.test/x\nwindow:\n  x: 5\n  y: 6\n");
  auto s = store();
  const DesktopConfig user{"https://user.test", "https://api.user.test", "wss://ws.user.test/x",
                           WindowGeometry{5, 6, 1280, 860}};
  EXPECT_EQ(s.resolved(), user);
  EXPECT_EQ(fallback_calls_, 0);
  ASSERT_TRUE(s.save_window_geometry({10, 20, 1600, 900}));
  EXPECT_EQ(file_text(),
            "dashboard_origin: https://user.test\napi_origin: https://api.user.test\n"
            "agentd_ws: wss://ws.user.test/x\nwindow:\n  x: 10\n  y: 20\n  width: 1600\n  height: 900\n");
}

TEST_F(StoreTest, PermissionBitsAreKept) {
  write_file("{}\n");
  // The file is made owner read/write only before the save, to check that rewriting it keeps that
  // mode.
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  auto s = store();
  ASSERT_TRUE(s.save_window_geometry({1, 1, 1, 1}));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(file_config()->window, (WindowGeometry{1, 1, 1, 1}));
}

TEST_F(StoreTest, ASymbolicLinkStaysALinkAndItsTargetGetsTheContent) {
  const auto target = home_.write("dotfiles/desktop.yaml", "{}\n");
  fs::create_directories(folder());
  // The link is relative to the folder, so it points to the dotfiles copy under the same home.
  fs::create_symlink("../dotfiles/desktop.yaml", file());
  auto s = store();
  ASSERT_TRUE(s.save_window_geometry({2, 2, 2, 2}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/desktop.yaml");
  // The save writes through the link: the target holds the new window, and the link itself is
  // kept.
  EXPECT_EQ(parse_desktop_yaml(*read_file_text(target), "")->window, (WindowGeometry{2, 2, 2, 2}));
}

TEST_F(StoreTest, AFolderThatCannotBeMadeFailsAndChangesNothing) {
  // ~/.tessaline is a regular file: no folder can be made there, whoever runs the test.
  home_.write(".tessaline", "not a folder");
  auto s = store();
  // The path under a regular file cannot be read, so resolution goes through the fallback.
  ASSERT_EQ(s.resolved(), kProbedConfig);
  const auto saved = s.save_window_geometry({1, 2, 3, 4});
  // The save reports the system's error text as it is.
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  // A failed save records no window in the store.
  EXPECT_EQ(s.latest_window(), std::nullopt);
  // Reading the folder path returns the regular file's content, which shows it is unchanged.
  EXPECT_EQ(*read_file_text(folder()), "not a folder");
}

// A write that the system refuses: the folder is read-only and the save runs in a child
// process that is not root (root ignores permission bits), so the refusal is real.
TEST_F(StoreTest, ARefusedWriteLeavesThePreviousFileWholeAndTheStoreUnchanged) {
  const std::string previous = "dashboard_origin: https://before.test\nwindow: {x: 7}\n";
  write_file(previous);
  auto s = store();
  ASSERT_EQ(s.resolved().dashboard_origin, "https://before.test");
  // The home must let other users pass through it, so the unprivileged child can reach the
  // read-only folder.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0555), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child works on its own copy of the store, so it reports its result through the pipe and
  // the parent's store stays untouched.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const uid_t nobody = 65534;
    // Only root drops to the "nobody" user. Exit status 3 marks a failed drop, which the status
    // check below then rejects.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    const auto saved = s.save_window_geometry({1, 2, 3, 4});
    const bool unchanged = s.latest_window() == WindowGeometry{7, 0, 1280, 860};
    // The report is "saved" or the save's error, with a marker added if the failed save changed
    // latest_window.
    const std::string report = (saved ? std::string("saved") : saved.error()) + (unchanged ? "" : " (store changed)");
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  // The parent closed its write end, so reading reaches end of file once the child exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder().c_str(), 0755);
  // The folder's mode is restored before this check, so a failing assertion still leaves a folder
  // the test can clean up.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // The error shows the save first tries to create a temporary file in the folder.
  EXPECT_EQ(report, "create a temporary file in " + folder().string() + ": Permission denied (os error 13)");
  EXPECT_EQ(file_text(), previous);
  // The folder holds a single entry, so the failed save left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(s.latest_window(), (WindowGeometry{7, 0, 1280, 860}));
}

// The origin the file names now, apart from the one this run resolved at its start.
TEST_F(StoreTest, TheStoredOriginIsTheFilesAsItIsNow) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> stored;
  };
  // stored_dashboard_origin reads the file as it is now. With no file, an invalid file or an empty
  // file it is absent. A mapping without the key gives the default. Otherwise the value comes back
  // exactly as written: blanks are kept and the scheme is not checked.
  const Case cases[] = {
      {"no file: the next start probes", std::nullopt, std::nullopt},
      {"an invalid file", "dashboard_origin: [a, b]\n", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"a file without the key reads as the default", "{}\n", kDefault},
      {"as written, blanks kept", "dashboard_origin: ' https://spaced.test '\n", " https://spaced.test "},
      {"not checked here", "dashboard_origin: ftp://files.example\n", "ftp://files.example"},
  };
  for (const auto& c : cases) {
    if (c.file) write_file(*c.file);
    auto s = store();
    EXPECT_EQ(s.stored_dashboard_origin(), c.stored) << c.name;
    fs::remove_all(folder());
  }
}

TEST_F(StoreTest, TheStoredOriginFollowsSavesAndEditsWhileTheResolvedOneStays) {
  write_file("dashboard_origin: https://start.test\napi_origin: https://api.test\n");
  auto s = store();
  EXPECT_EQ(s.resolved().dashboard_origin, "https://start.test");
  ASSERT_TRUE(s.save_dashboard_origin("https://saved.test"));
  EXPECT_EQ(s.stored_dashboard_origin(), "https://saved.test");
  // A window save keeps the saved origin; the API override is never what is stored.
  ASSERT_TRUE(s.save_window_geometry(WindowGeometry{1, 2, 900, 700}));
  EXPECT_EQ(s.stored_dashboard_origin(), "https://saved.test");
  // A hand edit made after the store started is seen by stored_dashboard_origin, but not by the
  // resolved config.
  write_file("dashboard_origin: https://by-hand.test\n");
  EXPECT_EQ(s.stored_dashboard_origin(), "https://by-hand.test");
  EXPECT_EQ(s.resolved().dashboard_origin, "https://start.test");
  EXPECT_EQ(s.default_dashboard_origin(), kDefault);
}

TEST_F(StoreTest, WithoutAPathNothingIsStored) {
  ConfigStore s([]() -> Result<fs::path> { return Err("HOME is not set"); }, kDefault,
                [] { return kProbedConfig; });
  // When the path cannot be found there is no file to read, so the stored origin is absent.
  EXPECT_EQ(s.stored_dashboard_origin(), std::nullopt);
}

}  // namespace
}  // namespace tessaline::config
