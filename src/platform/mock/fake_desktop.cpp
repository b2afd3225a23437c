/*
 * Records each dialog request with its parent's label and queues its completion callback. A test
 * then answers the dialogs first-in first-out through answer(). The file manager fake records
 * every path it is asked to show, then returns the error set by fail_with(), if any. Each method
 * takes the object's mutex.
 */
#include "platform/mock/fake_desktop.h"

#include <utility>

namespace tessaline::platform::mock {
namespace {

// A null parent gives an empty label, which is what Shown::parent holds for a dialog without one.
std::string label_of(const WindowPtr& window) { return window ? window->label() : std::string(); }

}  // namespace

void FakeDialogs::message(const WindowPtr& parent, const MessageDialog& dialog, std::function<void()> done) {
  std::lock_guard lock(mutex_);
  shown_.push_back({label_of(parent), dialog});
  // Wraps the no-argument callback so every queued entry has the same signature; the paths an
  // answer passes to a message dialog are dropped.
  pending_.emplace_back([done = std::move(done)](ChosenPaths) { done(); });
}

void FakeDialogs::open(const WindowPtr& parent, const OpenDialog& dialog, std::function<void(ChosenPaths)> done) {
  std::lock_guard lock(mutex_);
  shown_.push_back({label_of(parent), dialog});
  pending_.push_back(std::move(done));
}

void FakeDialogs::save(const WindowPtr& parent, const SaveDialog& dialog, std::function<void(ChosenPaths)> done) {
  std::lock_guard lock(mutex_);
  shown_.push_back({label_of(parent), dialog});
  pending_.push_back(std::move(done));
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeDialogs::open_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool FakeDialogs::answer(ChosenPaths paths) {
  std::function<void(ChosenPaths)> done;
  {
    std::lock_guard lock(mutex_);
    // An empty queue calls nothing and reports false, so a stray answer() is harmless to the test.
    if (pending_.empty()) return false;
    done = std::move(pending_.front());
    pending_.pop_front();
  }
  done(std::move(paths));  // outside the lock: the answer may show the next dialog
  return true;
}

Result<void> FakeFileManager::show_item(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  shown_.push_back(path);
  // The path is recorded before the failure check, so failed calls still appear in shown().
  if (failure_) return Err(*failure_);
  return {};
}

std::vector<std::filesystem::path> FakeFileManager::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeFileManager::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace tessaline::platform::mock
