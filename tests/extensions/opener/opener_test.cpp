// The opener's rules (which URLs and paths it hands on, how it reveals an item) and its
// commands through the bridge, with a recording opener and file manager.
#include "extensions/opener/opener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "extension_testing.h"
#include "platform/mock/fake_desktop.h"
#include "test_support.h"

namespace tessaline::extensions {
namespace {

using platform::mock::FakeFileManager;
using platform::mock::FakeOpener;
using testing::answer_text;

// Pins the exact refusal texts. Scheme matching ignores case, and a bare "mailto:" passes. Web
// schemes also need a host, while text without a scheme or with leading whitespace is "not a URL".
// The NUL case is built with an explicit length of 26 so that the embedded NUL survives, and its
// error does not quote the URL.
TEST(OpenableUrl, WebMailAndPhoneLinksOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a?b=1#c", "ok"},
      {"http://example.com", "ok"},
      {"HTTPS://Example.COM/", "ok"},
      {"mailto:someone@example.com?subject=Hi", "ok"},
      {"mailto:", "ok"},
      {"tel:+15555550100", "ok"},
      {"file:///etc/passwd", "cannot open 'file:///etc/passwd': only http, https, mailto and tel links are opened"},
      {"javascript:alert(1)", "cannot open 'javascript:alert(1)': only http, https, mailto and tel links are opened"},
      {"tessaline://x", "cannot open 'tessaline://x': only http, https, mailto and tel links are opened"},
      {"tessaline-app://localhost/",
       "cannot open 'tessaline-app://localhost/': only http, https, mailto and tel links are opened"},
      {"data:text/html,hi", "cannot open 'data:text/html,hi': only http, https, mailto and tel links are opened"},
      {"https:example.com", "cannot open 'https:example.com': a web link needs a host"},
      {"https://", "cannot open 'https://': a web link needs a host"},
      {"http:///etc/passwd", "cannot open 'http:///etc/passwd': a web link needs a host"},
      {"https://?q", "cannot open 'https://?q': a web link needs a host"},
      {"example.com", "cannot open 'example.com': not a URL"},
      {" https://example.com", "cannot open ' https://example.com': not a URL"},
      {"", "cannot open '': not a URL"},
      {std::string("https://example.com/\0.evil", 26), "cannot open a URL that holds a NUL character"},
  };
  for (const auto& [url, expected] : cases) {
    const auto openable = openable_url(url);
    EXPECT_EQ(openable ? "ok" : openable.error(), expected) << testing::shown(url);
    if (openable) {
      EXPECT_EQ(*openable, url);
    }
  }
}

// Existence is judged after following links, so a dangling link counts as missing and a path
// through a regular file gives os error 20. Relative and "~" paths are refused as not absolute. An
// accepted path comes back unchanged, keeping its trailing slash and "..".
TEST(ExistingPath, AbsoluteAndPresentLinksFollowed) {
  const testing::TempDir dir;
  const auto file = dir.write("notes/a b.txt", "x");
  std::filesystem::create_symlink(file, dir.path() / "link");
  // The link's target is never created, so "dangling" points at nothing.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string root = dir.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {file.string(), "ok"},
      {root + "/notes", "ok"},
      {root + "/notes/", "ok"},
      {root + "/link", "ok"},
      {root + "/notes/../notes/a b.txt", "ok"},
      {root + "/missing.txt", "cannot open '" + root + "/missing.txt': No such file or directory (os error 2)"},
      {root + "/dangling", "cannot open '" + root + "/dangling': No such file or directory (os error 2)"},
      {file.string() + "/inside", "cannot open '" + file.string() + "/inside': Not a directory (os error 20)"},
      {"notes/a b.txt", "cannot open 'notes/a b.txt': not an absolute path"},
      {"~/notes", "cannot open '~/notes': not an absolute path"},
      {"", "cannot open '': not an absolute path"},
      {file.string() + std::string("\0/missing", 9), "cannot open a path that holds a NUL character"},
  };
  for (const auto& [text, expected] : cases) {
    // The second argument is the verb used in the message, as the "show" check at the end shows.
    const auto path = existing_path(text, "open");
    EXPECT_EQ(path ? "ok" : path.error(), expected) << testing::shown(text);
    if (path) {
      EXPECT_EQ(path->string(), text);
    }
  }
  EXPECT_EQ(existing_path("relative", "show").error(), "cannot show 'relative': not an absolute path");
}

// The file manager gets the path lexically normalised with any trailing slash dropped. Only when
// it fails does the opener get the parent folder. For example, "/srv/./data/../data/x" is shown as
// "/srv/data/x" and then opens "/srv/data", while "/report.pdf" falls back to "/".
TEST(RevealItem, TheFileManagerShowsItElseItsFolderOpens) {
  struct Case {
    std::string path;
    bool file_manager_fails;
    std::vector<std::filesystem::path> shown;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"/srv/data/report.pdf", false, {"/srv/data/report.pdf"}, {}},
      {"/srv/data/report.pdf", true, {"/srv/data/report.pdf"}, {"/srv/data"}},
      {"/srv/data/", false, {"/srv/data"}, {}},
      {"/srv/data/", true, {"/srv/data"}, {"/srv"}},
      {"/srv/./data/../data/x", true, {"/srv/data/x"}, {"/srv/data"}},
      {"/report.pdf", true, {"/report.pdf"}, {"/"}},
  };
  for (const auto& c : cases) {
    FakeFileManager file_manager;
    FakeOpener opener;
    if (c.file_manager_fails) file_manager.fail_with("no file manager offers to show items");
    // A failing file manager still gives success, as long as the folder opens.
    EXPECT_TRUE(reveal_item(file_manager, opener, c.path)) << c.path;
    EXPECT_EQ(file_manager.shown(), c.shown) << c.path;
    EXPECT_EQ(opener.opened(), c.opened) << c.path;
  }

  FakeFileManager file_manager;
  FakeOpener opener;
  file_manager.fail_with("no file manager");
  opener.fail_with("cannot open file:///srv: no handler");
  // Only when both fail is there an error, and it is the opener's text, not the file manager's.
  EXPECT_EQ(reveal_item(file_manager, opener, "/srv/x").error(), "cannot open file:///srv: no handler");
}

// An opener that does not return until the test lets it: shows that a command answers from
// a worker and leaves the caller's thread (the UI thread) free meanwhile.
class GatedOpener final : public platform::SystemOpener {
 public:
  // Records the target and wakes wait_started(), then blocks until release() or the bound. It
  // returns success either way.
  Result<void> open(std::string_view target) override {
    std::unique_lock lock(mutex_);
    started_.push_back(std::string(target));
    changed_.notify_all();
    // Bounded, so that a command that wrongly waited for it fails the test instead of hanging.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    return {};
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if no open() began within the bound, so the test's ASSERT fails instead of
  // hanging.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !started_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  bool open_ = false;
};

class OpenerCommands : public ::testing::Test {
 protected:
  // The constructor body runs after every member initialiser, so opener_ and file_manager_ already
  // exist when they are installed.
  OpenerCommands() { install_opener(caller_.bridge(), opener_, file_manager_); }

  testing::ExtensionCaller caller_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeFileManager> file_manager_ = std::make_shared<FakeFileManager>();
  testing::TempDir dir_;
};

// Argument errors name the key and the command, and they come before the URL and path rules. In
// each case the recorded opens are empty whenever the answer is an error.
TEST_F(OpenerCommands, AnswerNullOnceStartedOrWhyNot) {
  const auto file = dir_.write("report.txt", "x");
  struct Case {
    std::string command;
    Json args;
    std::string answer;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"opener:open_url", {{"url", "https://example.com/docs"}}, "ok null", {"https://example.com/docs"}},
      {"opener:open_url", {{"url", "mailto:help@example.com"}}, "ok null", {"mailto:help@example.com"}},
      {"opener:open_url",
       {{"url", "file:///etc/passwd"}},
       "error cannot open 'file:///etc/passwd': only http, https, mailto and tel links are opened",
       {}},
      {"opener:open_url",
       Json::object(),
       "error invalid args `url` for command `opener:open_url`: missing required key",
       {}},
      {"opener:open_url",
       {{"url", 7}},
       "error invalid args `url` for command `opener:open_url`: expected a string, got number",
       {}},
      {"opener:open_path", {{"path", file.string()}}, "ok null", {file.string()}},
      {"opener:open_path", {{"path", dir_.path().string()}}, "ok null", {dir_.path().string()}},
      {"opener:open_path",
       {{"path", (dir_.path() / "missing").string()}},
       "error cannot open '" + (dir_.path() / "missing").string() + "': No such file or directory (os error 2)",
       {}},
      {"opener:open_path", {{"path", "report.txt"}}, "error cannot open 'report.txt': not an absolute path", {}},
      {"opener:open_path",
       {{"url", "https://example.com"}},
       "error invalid args `path` for command `opener:open_path`: missing required key",
       {}},
  };
  for (const auto& c : cases) {
    // Each case gets a new caller and a fresh opener so that opened() holds only that case's
    // calls. The file manager is shared but never used by these commands.
    auto fresh = std::make_shared<FakeOpener>();
    testing::ExtensionCaller caller;
    install_opener(caller.bridge(), fresh, file_manager_);
    EXPECT_EQ(answer_text(caller.answer(c.command, c.args)), c.answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(fresh->opened(), c.opened) << c.command << " " << c.args.dump();
  }
}

// The opener's own failure text is passed back as the command's error without change.
TEST_F(OpenerCommands, AHandlerThatFailsToStartIsTheAnswer) {
  opener_->fail_with("cannot open https://example.com: no handler for x-scheme-handler/https");
  EXPECT_EQ(answer_text(caller_.answer("opener:open_url", {{"url", "https://example.com"}})),
            "error cannot open https://example.com: no handler for x-scheme-handler/https");
}

// Calls build on one another. After the third call shown() still has two entries, which means a
// missing path is refused before the file manager is asked. A failing file manager still records
// what it was asked to show.
TEST_F(OpenerCommands, RevealShowsTheItemOrOpensItsFolder) {
  const auto file = dir_.write("out/result.csv", "1");
  EXPECT_EQ(answer_text(caller_.answer("opener:reveal_item_in_dir", {{"path", file.string()}})), "ok null");
  EXPECT_EQ(file_manager_->shown(), std::vector<std::filesystem::path>{file});
  EXPECT_TRUE(opener_->opened().empty());

  file_manager_->fail_with("no file manager offers to show items");
  EXPECT_EQ(answer_text(caller_.answer("opener:reveal_item_in_dir", {{"path", file.string()}})), "ok null");
  // The folder reaches the opener as a plain path string, not as a file URL.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{file.parent_path().string()});

  const std::string missing = (dir_.path() / "none.csv").string();
  EXPECT_EQ(answer_text(caller_.answer("opener:reveal_item_in_dir", {{"path", missing}})),
            "error cannot show '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(file_manager_->shown().size(), 2u);
}

// wait_started() proves the worker has entered open(), and answered() being false proves the
// answer waits on it. After release() the answer is null.
TEST_F(OpenerCommands, TheCallerIsFreeWhileTheHandlerStarts) {
  auto gated = std::make_shared<GatedOpener>();
  testing::ExtensionCaller caller;
  install_opener(caller.bridge(), gated, file_manager_);
  // handle() returns with the call still open: the opener runs on a worker.
  const auto pending = caller.call("opener:open_url", {{"url", "https://example.com"}});
  ASSERT_TRUE(gated->wait_started());
  EXPECT_FALSE(pending.answered());
  gated->release();
  const auto answer = pending.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer_text(*answer), "ok null");
}

TEST_F(OpenerCommands, OnlyTheMainWindowIsGrantedThem) {
  for (const char* command : {"opener:open_url", "opener:open_path", "opener:reveal_item_in_dir"}) {
    // The args carry both keys, so a refusal here can only come from the window check, not from
    // the args.
    EXPECT_EQ(answer_text(caller_.answer(command, {{"url", "https://example.com"}, {"path", "/"}}, "other")),
              std::string("error command ") + command + " not allowed for window \"other\"");
  }
  EXPECT_TRUE(opener_->opened().empty());
}

}  // namespace
}  // namespace tessaline::extensions
