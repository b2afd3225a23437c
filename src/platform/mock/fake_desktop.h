// The desktop's dialogs and file manager for tests: they record what they were asked to
// show and answer when the test says so, as a user would, or fail as scripted. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dialogs.h"
#include "platform/file_manager.h"

namespace tessaline::platform::mock {

class FakeDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string parent;  // the parent window's label; empty without one
    std::variant<MessageDialog, OpenDialog, SaveDialog> dialog;
  };

  void message(const WindowPtr& parent, const MessageDialog& dialog, std::function<void()> done) override;
  void open(const WindowPtr& parent, const OpenDialog& dialog, std::function<void(ChosenPaths)> done) override;
  void save(const WindowPtr& parent, const SaveDialog& dialog, std::function<void(ChosenPaths)> done) override;

  // Every dialog shown so far, in order.
  std::vector<Shown> shown() const;
  // How many dialogs are still open.
  std::size_t open_count() const;
  // Answers the dialog shown first among those still open, as the user would: the chosen
  // paths (none: cancelled; ignored by a message dialog). Returns false when none is open.
  bool answer(ChosenPaths paths = {});

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::deque<std::function<void(ChosenPaths)>> pending_;
};

// Shows nothing; records the paths asked for and succeeds unless told to fail.
class FakeFileManager final : public FileManager {
 public:
  Result<void> show_item(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> shown() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> shown_;
  std::optional<std::string> failure_;
};

}  // namespace tessaline::platform::mock
