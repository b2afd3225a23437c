// Keeps the daemon's status current for whoever shows it, and says when it changes.
//
// While someone holds it (the shell holds it while the window is shown; a status icon can hold
// it too), one thread of its own looks: a pidfd on the running agent tells its end at once,
// and launchd is asked again right then, and every `poll` while no agent runs (a start, a
// bootstrap or a bootout from a terminal shows up there). While the agent runs, a round only
// compares the executable's and the settings' file identities, which costs no process. Nothing
// runs while nobody holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "daemon_manager/agent_history.h"
#include "daemon_manager/host.h"
#include "support/json_fwd.h"
#include "support/unique_fd.h"

namespace tessaline::daemon_manager {

struct StatusWatchTiming {
  std::chrono::milliseconds poll{2000};
  // A pidfd that says the agent ended before launchd has noticed: asked again this soon, at
  // most kSettleTries times.
  std::chrono::milliseconds settle{100};
  static constexpr int kSettleTries = 20;
};

class StatusWatcher {
 public:
  using Timing = StatusWatchTiming;

  explicit StatusWatcher(std::shared_ptr<const Host> host, Timing timing = {});
  // Stops and joins the thread.
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // The memory the status command records into as well. Any thread.
  AgentHistory& history() { return history_; }

  // Where a changed status goes (the object check_daemon_status answers), called on the
  // watcher's thread, never under a lock of the watcher. Set it before the first hold.
  void on_change(std::function<void(const Json&)> emit);

  // `holder` needs the status (true) or no longer (false); the watcher runs while anyone
  // does. Any thread.
  void hold(std::string_view holder, bool needed);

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
  AgentHistory history_;
  std::function<void(const Json&)> emit_;

  std::mutex mutex_;
  std::set<std::string, std::less<>> holders_;
  bool poked_ = false;
  bool stopped_ = false;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::jthread thread_;
};

}  // namespace tessaline::daemon_manager
