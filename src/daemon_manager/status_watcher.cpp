#include "daemon_manager/status_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "daemon_manager/agentd_config.h"
#include "daemon_manager/installer.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/paths.h"
#include "daemon_manager/status.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaline::daemon_manager {
namespace {

// Which file a path names right now: a rename over it (how the installer and the pairing
// write) changes the inode, an edit in place the size or the time.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  mode_t mode = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identify(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true,
          info.st_dev,
          info.st_ino,
          info.st_size,
          std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
          info.st_mode};
}

UniqueFd open_pidfd(int pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Large enough for any inotify event: a smaller read of one fails instead of returning part.
void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Watches `folder` for entries that come, go or are renamed into it (never for writes: a
// launchctl run opens its lock file for writing, and the watcher's own looks must not wake it).
UniqueFd watch_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return fd;
  const uint32_t events = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), folder.c_str(), events) < 0) return UniqueFd();
  return fd;
}

}  // namespace

// What one round knows from the rounds before, so that it asks only what may have changed.
struct StatusWatcher::Round {
  std::optional<std::string> uid;
  FileIdentity binary_identity;
  std::optional<std::string> version;
  FileIdentity config_identity;
  std::optional<std::string> daemon_id;
  bool paired = false;
  bool read_once = false;
  std::optional<int> watched_pid;
  UniqueFd pidfd;
  UniqueFd hints;  // inotify, on the hint folder while it exists
  std::optional<std::filesystem::path> hint_folder;
  std::chrono::steady_clock::time_point last_look{};
  int settle_tries = 0;
  std::string last_sent;
};

StatusWatcher::StatusWatcher(std::shared_ptr<const Host> host, Timing timing, LaunchdHintFolder hint)
    : host_(std::move(host)), timing_(timing), hint_(std::move(hint)) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

StatusWatcher::~StatusWatcher() { stop(); }

void StatusWatcher::on_change(std::function<void(const Json&)> emit) {
  std::scoped_lock lock(mutex_);
  listeners_ = std::make_shared<const std::vector<Listener>>([&] {
    std::vector<Listener> listeners = *listeners_;
    listeners.push_back(std::move(emit));
    return listeners;
  }());
}

void StatusWatcher::hold(std::string_view holder, bool needed) {
  std::scoped_lock lock(mutex_);
  if (needed) {
    holders_.emplace(holder);
    // Started on first need: an application whose window is never shown has no such thread.
    if (!thread_.joinable() && !stopped_ && wake_read_) {
      thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
  } else {
    holders_.erase(std::string(holder));
  }
  wake();
}

bool StatusWatcher::held_by(std::string_view holder) const {
  std::scoped_lock lock(mutex_);
  return holders_.contains(holder);
}

void StatusWatcher::poke() {
  std::scoped_lock lock(mutex_);
  poked_ = true;
  wake();
}

void StatusWatcher::stop() {
  std::jthread thread;
  {
    std::scoped_lock lock(mutex_);
    thread = std::move(thread_);
    holders_.clear();
    stopped_ = true;
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  wake();
  thread.join();
}

void StatusWatcher::wake() {
  if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
}

void StatusWatcher::loop(std::stop_token stop) {
  const Host& host = *host_;
  Round round;
  bool look_at_launchd = true;
  while (!stop.stop_requested()) {
    bool needed = false;
    bool poked = false;
    std::shared_ptr<const std::vector<Listener>> listeners;
    {
      std::scoped_lock lock(mutex_);
      needed = !holders_.empty();
      poked = std::exchange(poked_, false);
      listeners = listeners_;
    }
    if (!needed) {
      // Nobody shows the status: no pidfd, no timer, and what happens meanwhile happens at
      // an unknown time.
      round.pidfd.reset();
      round.watched_pid.reset();
      round.hints.reset();
      round.hint_folder.reset();
      history_.lose_sight();
      look_at_launchd = true;
      pollfd wait{wake_read_.get(), POLLIN, 0};
      (void)::poll(&wait, 1, -1);
      drain(wake_read_.get());
      continue;
    }

    const Environment env = host.env();
    auto bin = daemon_paths::binary_path(env);
    auto config_path = daemon_paths::agentd_config_path(env);
    if (!bin || !config_path) {
      // Without a home folder there is nothing to show; the command says why.
      pollfd wait{wake_read_.get(), POLLIN, 0};
      (void)::poll(&wait, 1, static_cast<int>(timing_.poll.count()));
      drain(wake_read_.get());
      continue;
    }

    const FileIdentity binary_identity = identify(*bin);
    const bool binary_changed = !round.read_once || binary_identity != round.binary_identity;
    if (binary_changed) {
      round.binary_identity = binary_identity;
      const bool installed = binary_identity.exists && S_ISREG(binary_identity.mode);
      round.version =
          installed ? query_daemon_version(host, *bin, InstallBounds{}.version_query) : std::optional<std::string>();
    }
    const FileIdentity config_identity = identify(*config_path);
    if (!round.read_once || poked || config_identity != round.config_identity) {
      round.config_identity = config_identity;
      round.daemon_id.reset();
      round.paired = false;
      if (auto config = read_agentd_config(*config_path)) {
        round.daemon_id = config->daemon_id;
        round.paired = keychain_token_present(host, config->daemon_id);
      }
    }
    if (!round.uid) {
      if (auto uid = current_uid(host)) round.uid = *uid;
    }
    // The hint folder may appear (the first bootstrap makes it) or move with the environment.
    if (hint_) {
      const std::optional<std::filesystem::path> folder = hint_(env);
      if (folder != round.hint_folder || !round.hints) {
        round.hint_folder = folder;
        round.hints = folder ? watch_folder(*folder) : UniqueFd();
        // What changed before the watch began is only seen by asking.
        if (round.hints) look_at_launchd = true;
      }
    }
    const auto now = host.clock.now();
    // A running agent watched by its pidfd needs no look: whatever changes its state ends its
    // process first.
    const bool overdue = round.hints && !round.pidfd && now - round.last_look >= timing_.hinted_look;
    const bool fresh = look_at_launchd || poked || overdue || !round.read_once;
    if (fresh) round.last_look = now;
    std::optional<JobReading> reading;
    if (fresh) reading = read_launch_agent(host, round.uid);
    round.read_once = true;

    DaemonStatus status;
    status.installed = binary_identity.exists && S_ISREG(binary_identity.mode);
    status.version = round.version;
    status.paired = round.paired;
    status.daemon_id = round.daemon_id;
    // Between looks at launchd the history says what its last look (the watcher's or the
    // status command's) shows by now: a crash loop ends when its failures age out.
    status.agent = fresh ? history_.observe(reading, host.clock) : history_.current(host.clock);
    status.launch_agent_loaded = status.agent.state != "not loaded";
    record_running_version(host, history_, status.agent, *bin, binary_changed ? round.version : std::nullopt);

    std::string sent = status.to_json().dump();
    if (sent != round.last_sent) {
      round.last_sent = std::move(sent);
      if (!listeners->empty()) {
        const Json changed = status.to_json();
        for (const auto& listener : *listeners) listener(changed);
      }
    }

    // The next round: at once when the watched agent ends, else after `poll`.
    auto timeout = timing_.poll;
    if (status.agent.pid != round.watched_pid) {
      round.watched_pid = status.agent.pid;
      round.pidfd = status.agent.pid ? open_pidfd(*status.agent.pid) : UniqueFd();
      round.settle_tries = 0;
    } else if (round.pidfd && readable(round.pidfd.get())) {
      // It ended, but launchd still shows it: ask again soon, for a while.
      if (++round.settle_tries <= Timing::kSettleTries) {
        timeout = timing_.settle;
      } else {
        round.pidfd.reset();
      }
    }
    pollfd fds[3] = {{wake_read_.get(), POLLIN, 0}, {round.hints.get(), POLLIN, 0}, {round.pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, round.pidfd ? 3 : 2, static_cast<int>(timeout.count()));
    if (ready > 0 && (fds[0].revents & POLLIN)) drain(wake_read_.get());
    bool hinted = false;
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      hinted = true;
      drain(round.hints.get());
      // The folder itself went away: its watch ended with it.
      if (hint_ && !std::filesystem::is_directory(round.hint_folder.value_or(""))) round.hints.reset();
    }
    // launchd is asked when the watched agent ended, when the hint folder changed, and every
    // round while neither a pidfd nor a hint folder is watched; other rounds compare file
    // identities only.
    look_at_launchd = hinted || ready < 0 || (round.pidfd ? readable(round.pidfd.get()) : !round.hints);
  }
}

}  // namespace tessaline::daemon_manager
