/*
 * AgentHistory turns successive launchd readings into a status: observe records pid changes and
 * newly seen exits, then status_at derives the state from them. Exits keep a monotonic time only
 * when seen while watching. That time decides whether they count toward a crash loop and when they
 * age out. A version is asked at most once per pid, through claim_version_query before
 * set_running_version. Every member is read and written under mutex_.
 */
#include "daemon_manager/agent_history.h"

#include <algorithm>

#include "support/json.h"

namespace tessaline::daemon_manager {

bool is_failure(const JobExit& exit) { return exit.signaled || exit.value != 0; }

bool is_crash_looping(const std::vector<SeenExit>& exits, const std::optional<JobExit>& last_exit, bool waiting,
                      std::chrono::steady_clock::time_point now) {
  // This is the only way an exit of unknown time can make a crash loop: a failed last run that
  // launchd is about to restart.
  if (waiting && last_exit && is_failure(*last_exit)) return true;
  const auto recent_failures = std::count_if(exits.begin(), exits.end(), [&](const SeenExit& seen) {
    // Exits without a monotonic time never count, and neither do times later than `now`.
    return seen.seen && is_failure(seen.exit) && now - *seen.seen <= kCrashLoopWindow && *seen.seen <= now;
  });
  // Example: failures seen at now-70 s, now-30 s and now-5 s give two inside the 60 s window, so
  // true.
  return recent_failures >= 2;
}

void AgentLiveStatus::append_to(Json& json) const {
  json["state"] = state;
  json["pid"] = pid ? Json(*pid) : Json(nullptr);
  json["runs"] = runs;
  if (last_exit) {
    Json exit = Json::object();
    exit[last_exit->exit.signaled ? "signal" : "code"] = last_exit->exit.value;
    exit["seen_at"] = last_exit->seen_at ? Json(*last_exit->seen_at) : Json(nullptr);
    json["last_exit"] = std::move(exit);
  } else {
    json["last_exit"] = nullptr;
  }
  json["started_at"] = started_at ? Json(*started_at) : Json(nullptr);
  json["running_version"] = running_version ? Json(*running_version) : Json(nullptr);
}

AgentLiveStatus AgentHistory::observe(const std::optional<JobReading>& reading, const Clock& clock) {
  const auto now = clock.now();
  const std::uint64_t now_ms = unix_epoch_millis(clock.wall_now());
  std::scoped_lock lock(mutex_);
  // The first look, and the first after lose_sight, gives no times: what it shows appeared at an
  // unknown moment.
  const bool timed = watching_;
  watching_ = true;
  reading_ = reading;
  if (!reading) {
    pid_.reset();
    started_at_.reset();
    running_version_.reset();
    version_claimed_ = false;
    last_exit_run_.reset();
    last_exit_.reset();
    exits_.clear();
    return status_at(now);
  }

  const bool running = reading->pid && *reading->pid > 0;
  const int runs = std::max(reading->runs.value_or(0), 0);
  if (running) {
    // A new pid drops the old version and its claim, so the new process is asked once again.
    if (pid_ != reading->pid) {
      pid_ = reading->pid;
      started_at_ = timed ? std::optional(now_ms) : std::nullopt;
      running_version_.reset();
      version_claimed_ = false;
    }
  } else {
    pid_.reset();
    started_at_.reset();
    running_version_.reset();
    version_claimed_ = false;
  }

  if (reading->last_exit) {
    // The run that ended: the one before the current when a new one runs already. A job
    // loaded again counts from 1, so any other run number is a new exit.
    const int ended_run = running ? runs - 1 : runs;
    // Example: running with runs 3 means run 2 ended. The same run and the same exit as the last
    // seen add nothing, so repeated looks do not count one crash twice.
    if (last_exit_run_ != ended_run || !last_exit_ || last_exit_->exit != *reading->last_exit) {
      SeenExit seen{*reading->last_exit, std::nullopt, std::nullopt};
      if (timed) {
        seen.seen_at = now_ms;
        seen.seen = now;
      }
      last_exit_run_ = ended_run;
      last_exit_ = seen;
      exits_.push_back(seen);
    }
  } else {
    last_exit_run_.reset();
    last_exit_.reset();
  }
  // Untimed exits go at once, so exits_ keeps only timed exits inside the window. last_exit_ keeps
  // the latest exit either way.
  std::erase_if(exits_, [&](const SeenExit& seen) { return !seen.seen || now - *seen.seen > kCrashLoopWindow; });
  return status_at(now);
}

AgentLiveStatus AgentHistory::current(const Clock& clock) const {
  const auto now = clock.now();
  std::scoped_lock lock(mutex_);
  return status_at(now);
}

AgentLiveStatus AgentHistory::status_at(std::chrono::steady_clock::time_point now) const {
  AgentLiveStatus live;
  if (!reading_) return live;
  const bool running = pid_.has_value();
  const bool waiting = !running && reading_->state == "spawn scheduled";
  // A crash loop wins over running, so a job that keeps respawning shows as crash-looping even
  // while a pid exists.
  if (is_crash_looping(exits_, reading_->last_exit, waiting, now)) {
    live.state = "crash-looping";
  } else if (running) {
    live.state = "running";
  } else if (waiting) {
    live.state = "waiting";
  } else {
    live.state = "stopped";
  }
  live.runs = std::max(reading_->runs.value_or(0), 0);
  live.pid = pid_;
  live.last_exit = last_exit_;
  live.started_at = started_at_;
  live.running_version = running_version_;
  return live;
}

bool AgentHistory::claim_version_query(int pid) {
  std::scoped_lock lock(mutex_);
  // This also refuses when the job has no pid or a different pid by now.
  if (pid_ != pid || version_claimed_) return false;
  version_claimed_ = true;
  return true;
}

void AgentHistory::set_running_version(int pid, std::optional<std::string> version) {
  std::scoped_lock lock(mutex_);
  if (pid_ == pid) running_version_ = std::move(version);
}

void AgentHistory::lose_sight() {
  std::scoped_lock lock(mutex_);
  watching_ = false;
}

}  // namespace tessaline::daemon_manager
