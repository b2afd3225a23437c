#include "shell/commands.h"

#include <filesystem>
#include <list>
#include <mutex>
#include <stop_token>

#include "bridge/args.h"
#include "bridge/worker_answer.h"
#include "config/origins.h"
#include "daemon_manager/installer.h"
#include "daemon_manager/launchctl.h"
#include "daemon_manager/logs.h"
#include "daemon_manager/paths.h"
#include "daemon_manager/pairing.h"
#include "daemon_manager/status.h"
#include "frontend_cache/activation.h"
#include "support/cancellation.h"
#include "support/guard.h"
#include "shell/login_commands.h"
#include "shell/window_mode.h"

namespace tessaline {
namespace {

using bridge::Args;
using bridge::Invocation;
using platform::AppHandle;
using platform::Responder;

void answer(const Responder& r, const Result<void>& result) {
  if (result) {
    r.resolve(nullptr);
  } else {
    r.reject(result.error());
  }
}

// The application stands in for the macOS build; the dashboard chooses its layout by it.
void platform_command(const AppHandle&, const Invocation&, const Responder& r) { r.resolve("macos"); }

// Runs `job` on a waiting worker and answers with the object {<flag>: bool, "version": text or
// null} built from its result. A job that throws, here or inside the job where it is caught to
// release what the job holds (a faulted end), is answered with `task_failure` + its text.
void answer_frontend_job(const AppHandle& app, const Responder& r, const char* flag, std::string task_failure,
                         std::function<frontend_cache::JobEnd()> job) {
  app->submit(Lane::waits, [r, flag, task_failure = std::move(task_failure), job = std::move(job)] {
    frontend_cache::JobEnd end;
    const auto ran = guarded("a frontend cache job", [&] { end = job(); });
    if (!ran) return r.reject(task_failure + ran.error());
    const auto& result = end.result;
    if (!result) return r.reject(end.faulted ? task_failure + result.error() : result.error());
    Json answer = Json::object();
    answer[flag] = result->has_value();
    answer["version"] = result->has_value() ? Json(**result) : Json(nullptr);
    r.resolve(std::move(answer));
  });
}

// A daemon command answers from a worker: each one starts programs and waits for them, or
// downloads, and the window must stay responsive meanwhile. Those that change the daemon
// (install, pairing, restart, stop, logs) take the control lane, one after another in the
// order they came, so that two of them never interleave their launchctl calls or files;
// a status read only looks, and waits beside them.
// A change made from the window reaches the live status at once, not at the watcher's next round.
void daemon_control(const AppHandle& app, const Responder& r, std::string what, std::function<Result<Json>()> job,
                    const std::shared_ptr<daemon_manager::StatusWatcher>& watcher = nullptr) {
  if (watcher) {
    job = [job = std::move(job), watcher] {
      auto result = job();
      watcher->poke();
      return result;
    };
  }
  bridge::answer_from_worker(*app, Lane::control, r, std::move(what), std::move(job));
}

Result<void> agent_action(const daemon_manager::Host& host, AgentAction action) {
  switch (action) {
    case AgentAction::start:
      return daemon_manager::start_daemon(host);
    case AgentAction::stop:
      return daemon_manager::stop_daemon(host);
    case AgentAction::restart:
      return daemon_manager::restart_daemon(host);
  }
  return Err(std::string("unknown agent action"));
}

// The installs asked for and not yet answered, running or still queued on the control lane,
// so that a cancel reaches each of them. Used from the UI thread and the control lane.
class PendingInstalls {
 public:
  using Entry = std::list<std::stop_source>::iterator;

  Entry add() {
    const std::lock_guard lock(mutex_);
    return sources_.emplace(sources_.end());
  }
  void remove(Entry entry) {
    const std::lock_guard lock(mutex_);
    sources_.erase(entry);
  }
  void cancel_all() {
    const std::lock_guard lock(mutex_);
    for (auto& source : sources_) source.request_stop();
  }

 private:
  std::mutex mutex_;
  std::list<std::stop_source> sources_;
};

// Whether an agent is installed already, so that an install that ends is told as an update.
bool agent_installed(const daemon_manager::Host& host) {
  const auto binary = daemon_paths::binary_path(host.env());
  std::error_code error;
  return binary && std::filesystem::is_regular_file(*binary, error);
}

void install_daemon_commands(bridge::Bridge& bridge, const ShellServices& services) {
  namespace dm = daemon_manager;
  if (!services.daemon) return;
  const std::shared_ptr<const dm::Host> host = services.daemon;
  const std::shared_ptr<dm::StatusWatcher> watcher = services.daemon_status;
  config::ConfigStore& store = services.config;
  const auto installs = std::make_shared<PendingInstalls>();

  bridge.add_command("check_daemon_status", [host, watcher](const AppHandle& app, const Invocation&,
                                                            const Responder& r) {
    bridge::answer_from_worker(*app, Lane::waits, r, "check_daemon_status", [host, watcher]() -> Result<Json> {
      auto status = watcher ? dm::check_daemon_status(*host, watcher->history()) : dm::check_daemon_status(*host);
      if (!status) return Err(status.error());
      return status->to_json();
    });
  });
  bridge.add_command("install_or_update_daemon", [host, installs, watcher, notifier = services.notifier](
                                                     const AppHandle& app, const Invocation& call, const Responder& r) {
    const Args args(call);
    auto url = args.string("downloadUrl");
    if (!url) return r.reject(url.error());
    auto sha256 = args.string("sha256");
    if (!sha256) return r.reject(sha256.error());
    auto defer = args.optional_boolean("deferRestart");
    if (!defer) return r.reject(defer.error());
    dm::InstallRequest request{std::move(*url), std::move(*sha256), defer->value_or(false)};
    // Registered now, not when the lane gets to it, so that a cancel also reaches an install
    // still waiting behind another daemon command.
    const auto entry = installs->add();
    daemon_control(app, r, "install_or_update_daemon",
                   [host, app, installs, entry, notifier, request = std::move(request)]() -> Result<Json> {
      // Answered or not, the entry goes when the job ends.
      struct Unregister {
        PendingInstalls& installs;
        PendingInstalls::Entry entry;
        ~Unregister() { installs.remove(entry); }
      } const unregister{*installs, entry};
      // A quit or a cancel during the download ends it; one past the rename finishes its
      // launchctl steps.
      const std::stop_source stop = *entry;
      const std::stop_callback quit(app->stop_token(), [stop]() mutable { stop.request_stop(); });
      const bool upgrade = agent_installed(*host);
      auto version = dm::install_or_update_daemon(
          *host, request,
          [&app](const dm::InstallProgress& progress) {
            (void)app->emit("daemon-install-progress", progress.to_json());
          },
          {}, stop.get_token());
      // Out of sight, the user hears of the end; a quit or a Cancel needs no telling.
      if (notifier && !stop.stop_requested()) notifier->daemon_install_finished(*app, upgrade, version);
      if (!version) return Err(version.error());
      return Json(*version);
    }, watcher);
  });
  // Answered at once on the UI thread: queued on the control lane it would wait for the very
  // install it cancels. Null whether or not an install was running.
  bridge.add_command("cancel_daemon_install", [installs](const AppHandle&, const Invocation&, const Responder& r) {
    installs->cancel_all();
    r.resolve(nullptr);
  });
  bridge.add_command("store_daemon_pairing", [host, watcher, &store](const AppHandle& app, const Invocation& call,
                                                            const Responder& r) {
    const Args args(call);
    auto daemon_id = args.string("daemonId");
    if (!daemon_id) return r.reject(daemon_id.error());
    auto token = args.string("token");
    if (!token) return r.reject(token.error());
    daemon_control(app, r, "store_daemon_pairing",
               [host, &store, daemon_id = std::move(*daemon_id), token = std::move(*token)]() -> Result<Json> {
                 // The stream URL resolved at start: a changed origin reaches the daemon after
                 // the restart that applies it.
                 const std::string backend_url = config::daemon_stream_url(store.resolved());
                 return bridge::null_answer(dm::store_daemon_pairing(*host, backend_url, daemon_id, token));
               }, watcher);
  });
  for (const auto& [name, action] : {std::pair{"restart_daemon", AgentAction::restart},
                                     std::pair{"stop_daemon", AgentAction::stop},
                                     std::pair{"start_daemon", AgentAction::start}}) {
    bridge.add_command(name, [host, watcher, name, action](const AppHandle& app, const Invocation&,
                                                           const Responder& r) {
      daemon_control(app, r, name, [host, action] { return bridge::null_answer(agent_action(*host, action)); },
                     watcher);
    });
  }
  bridge.add_command("read_daemon_logs", [host](const AppHandle& app, const Invocation& call, const Responder& r) {
    const Args args(call);
    auto lines = args.optional_value("lines");
    if (!lines) return r.reject(lines.error());
    int count = dm::kDefaultLogLines;
    if (*lines) {
      if (!(*lines)->is_number_integer()) return r.reject(args.error("lines", "expected an integer"));
      const auto wanted = (*lines)->get<std::int64_t>();
      if (wanted < 0) return r.reject(args.error("lines", "must not be negative"));
      count = static_cast<int>(std::min<std::int64_t>(wanted, dm::kMaxLogLines));
    }
    // It only reads, and must not wait behind an install: beside the status reads.
    bridge::answer_from_worker(*app, Lane::waits, r, "read_daemon_logs", [host, count]() -> Result<Json> {
      auto logs = dm::read_daemon_logs(*host, count);
      if (!logs) return Err(logs.error());
      return logs->to_json();
    });
  });
  bridge.add_command("open_daemon_logs", [host](const AppHandle& app, const Invocation&, const Responder& r) {
    daemon_control(app, r, "open_daemon_logs", [host] { return bridge::null_answer(dm::open_daemon_logs(*host)); });
  });
}

void install_preference_commands(bridge::Bridge& bridge, const std::shared_ptr<PreferenceStore>& preferences) {
  if (!preferences) return;
  // Both read or write the file: on the files lane, in the order they came, so a read that
  // follows a change sees it.
  bridge.add_command("get_preferences", [preferences](const AppHandle& app, const Invocation&, const Responder& r) {
    bridge::answer_from_worker(*app, Lane::files, r, "get_preferences",
                               [preferences]() -> Result<Json> { return preferences->get().to_json(); });
  });
  bridge.add_command("set_preferences", [preferences](const AppHandle& app, const Invocation& call,
                                                      const Responder& r) {
    const Args args(call);
    PreferenceChange change;
    auto notifications = args.optional_boolean("notifications");
    if (!notifications) return r.reject(notifications.error());
    change.notifications = *notifications;
    auto update_check = args.optional_boolean("updateCheck");
    if (!update_check) return r.reject(update_check.error());
    change.update_check = *update_check;
    bridge::answer_from_worker(*app, Lane::files, r, "set_preferences", [preferences, change]() -> Result<Json> {
      auto changed = preferences->update(change);
      if (!changed) return Err(changed.error());
      return changed->to_json();
    });
  });
}

}  // namespace

void run_agent_action(const AppHandle& app, const ShellServices& services, AgentAction action,
                      std::function<void(const Result<void>&)> done) {
  if (!services.daemon) return;
  app->submit(Lane::control, [host = services.daemon, watcher = services.daemon_status, action,
                              done = std::move(done)] {
    Result<void> result = Err(std::string("the agent action failed"));
    if (auto ran = guarded("an agent action", [&] { result = agent_action(*host, action); }); !ran) {
      result = Err(ran.error());
    }
    if (watcher) watcher->poke();
    if (done) done(result);
  });
}

void install_commands(bridge::Bridge& bridge, const ShellServices& services) {
  for (const auto name : kCommandNames) bridge.add_command(std::string(name), nullptr);
  bridge.add_command("platform", platform_command);

  config::ConfigStore& store = services.config;
  bridge.add_command("get_dashboard_origin", [&store](const AppHandle& app, const Invocation&, const Responder& r) {
    // Until the origins have been probed (a first start without a usable settings file), the
    // answer waits off the UI thread instead of freezing the window.
    if (store.ready()) {
      r.resolve(config::api_origin(store.resolved()));
    } else {
      app->submit(Lane::waits, [&store, r] { r.resolve(config::api_origin(store.resolved())); });
    }
  });
  bridge.add_command("set_dashboard_origin", [&store](const AppHandle& app, const Invocation& call,
                                                      const Responder& r) {
    auto origin = Args(call).string("origin");
    if (!origin) return r.reject(origin.error());
    // With the other saves of the settings file, in order; it may also wait for the origins.
    app->submit(Lane::files,
                [&store, r, origin = std::move(*origin)] { answer(r, store.save_dashboard_origin(origin)); });
  });
  // What the settings file holds now, beside what this run uses: the page shows the first and
  // never writes back get_dashboard_origin's answer, which may be the API override. On the
  // files lane, so that a save asked for before it is read back; it may wait for the origins.
  bridge.add_command("get_stored_dashboard_origin", [&store](const AppHandle& app, const Invocation&,
                                                             const Responder& r) {
    app->submit(Lane::files, [&store, r] {
      const auto stored = store.stored_dashboard_origin();
      Json answer = Json::object();
      answer["stored"] = stored ? Json(*stored) : Json(nullptr);
      answer["running"] = store.resolved().dashboard_origin;
      answer["default"] = store.default_dashboard_origin();
      r.resolve(std::move(answer));
    });
  });
  bridge.add_command("set_auth_window_mode",
                     [geometry = services.geometry, &compact = services.compact](
                         const AppHandle& app, const Invocation& call, const Responder& r) {
                       auto wanted = Args(call).boolean("compact");
                       if (!wanted) return r.reject(wanted.error());
                       answer(r, set_auth_window_mode(*app, *geometry, compact, *wanted));
                     });
  bridge.add_command("get_frontend_info", [](const AppHandle& app, const Invocation&, const Responder& r) {
    // It reads the cache's records: off the UI thread.
    bridge::answer_from_worker(*app, Lane::waits, r, "get_frontend_info",
                               [app]() -> Result<Json> { return frontend_cache::frontend_info(*app); });
  });
  // The ticket is taken when the call arrives, so a Cancel also reaches a check still queued.
  const auto checks = std::make_shared<Cancellation>();
  bridge.add_command("check_frontend_update", [updates = services.updates, checks](
                                                  const AppHandle& app, const Invocation&, const Responder& r) {
    auto ticket = std::make_shared<Cancellation::Ticket>(checks->begin(app->stop_token()));
    answer_frontend_job(app, r, "updated", "frontend update task failed: ", [app, updates, ticket] {
      auto end = frontend_cache::run_check(*app, updates, frontend_cache::UPDATE_IN_FLIGHT, ticket->token());
      // Whatever step the Cancel cut short, the page hears one word; a check that had staged
      // its bundle before the Cancel came keeps its answer.
      if (ticket->cancelled() && !end.result) end = frontend_cache::JobEnd{Err(std::string("cancelled"))};
      return end;
    });
  });
  // Answered here on the UI thread: never behind the check it cancels.
  bridge.add_command("cancel_frontend_update_check", [checks](const AppHandle&, const Invocation&, const Responder& r) {
    checks->cancel();
    r.resolve(nullptr);
  });
  bridge.add_command("activate_frontend_update", [health = services.health](const AppHandle& app, const Invocation&,
                                                                             const Responder& r) {
    answer_frontend_job(app, r, "activated", "frontend activation task failed: ", [app, health] {
      auto activated = frontend_cache::activate_pending(*app);
      // Made current now: on trial from the page's next load.
      if (activated && *activated && health) health->activated(*app);
      return frontend_cache::JobEnd{std::move(activated)};
    });
  });
  bridge.add_command("get_frontend_health", [health = services.health](const AppHandle& app, const Invocation&,
                                                                        const Responder& r) {
    bridge::answer_from_worker(*app, Lane::waits, r, "get_frontend_health", [app, health]() -> Result<Json> {
      if (!health) return Err(std::string("command get_frontend_health is not available in this build"));
      return health->state(*app);
    });
  });
  bridge.add_command("use_builtin_frontend", [health = services.health](const AppHandle& app, const Invocation&,
                                                                         const Responder& r) {
    bridge::answer_from_worker(*app, Lane::waits, r, "use_builtin_frontend", [app, health]() -> Result<Json> {
      if (!health) return Err(std::string("command use_builtin_frontend is not available in this build"));
      return health->use_builtin(*app);
    });
  });
  install_daemon_commands(bridge, services);
  install_login_commands(bridge, services);
  install_preference_commands(bridge, services.preferences);
  bridge.add_command("restart_app",
                     [](const AppHandle& app, const Invocation&, const Responder& r) { restart_app(*app, r); });
}

}  // namespace tessaline
