// Keeps the daemon's status current for whoever shows it, and says when it changes.
//
// While someone holds it (the shell holds it while the window is shown; a status icon can hold
// it too), one thread of its own looks: a pidfd on the running agent tells its end at once,
// and launchd is asked again right then; while no agent runs, launchd is asked every `poll`,
// or, where a hint folder is watched (inotify), when the folder changes and every
// `hinted_look`. Other rounds, every `poll`, only compare the executable's and the settings'
// file identities and let crash-loop failures age, which costs no process. Nothing runs while
// nobody holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_manager/agent_history.h"
#include "daemon_manager/host.h"
#include "support/json_fwd.h"
#include "support/unique_fd.h"

namespace tessaline::daemon_manager {

struct StatusWatchTiming {
  std::chrono::milliseconds poll{2000};
  // With a hint folder being watched, launchd is asked on a hint, and this often besides.
  std::chrono::milliseconds hinted_look{30000};
  // A pidfd that says the agent ended before launchd has noticed: asked again this soon, at
  // most kSettleTries times.
  std::chrono::milliseconds settle{100};
  static constexpr int kSettleTries = 20;
};

// A folder whose entries change whenever launchd loads, starts, ends or boots out a job (the
// Linux stand-in keeps its state there); empty where there is none. Only a hint: launchd is
// still what is read, and without the folder (or while it is missing) launchd is polled.
using LaunchdHintFolder = std::function<std::optional<std::filesystem::path>(const Environment&)>;

class StatusWatcher {
 public:
  using Timing = StatusWatchTiming;

  explicit StatusWatcher(std::shared_ptr<const Host> host, Timing timing = {}, LaunchdHintFolder hint = {});
  // Stops and joins the thread.
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // The memory the status command records into as well. Any thread.
  AgentHistory& history() { return history_; }

  // Adds a place where a changed status goes (the object check_daemon_status answers): every
  // one added is called, in the order added, on the watcher's thread, never under a lock of
  // the watcher. Add them before the first hold. Any thread.
  void on_change(std::function<void(const Json&)> emit);

  // `holder` needs the status (true) or no longer (false); the watcher runs while anyone
  // does. Any thread.
  void hold(std::string_view holder, bool needed);

  // Whether `holder` needs the status now. Any thread.
  bool held_by(std::string_view holder) const;

  // Something was changed from the window: look again now rather than at the next round.
  // Any thread; nothing happens while nobody holds the watcher.
  void poke();

  // Ends the thread for good (at quit). Any thread; waits for a round in progress.
  void stop();

 private:
  struct Round;
  void loop(std::stop_token stop);
  void wake();

  std::shared_ptr<const Host> host_;
  Timing timing_;
  LaunchdHintFolder hint_;
  AgentHistory history_;
  using Listener = std::function<void(const Json&)>;
  // Replaced whole on each addition, so a round calls its own copy outside the lock.
  std::shared_ptr<const std::vector<Listener>> listeners_ = std::make_shared<const std::vector<Listener>>();

  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> holders_;
  bool poked_ = false;
  bool stopped_ = false;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::jthread thread_;
};

}  // namespace tessaline::daemon_manager
