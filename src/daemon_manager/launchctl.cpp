/*
 * Runs launchctl and `id -u` as child processes through host.runner to query, start, stop and
 * re-register the daemon's per-user launchd job. Each job is addressed as gui/<uid>/<label>.
 * `loaded`, a successful `launchctl print`, is the shared probe: start_daemon and
 * register_launch_agent use it to decide whether to bootstrap and whether a failed bootstrap still
 * left the job loaded. Waits between checks go through Host::pause.
 */
#include "daemon_manager/launchctl.h"

#include <filesystem>
#include <thread>

#include "daemon_manager/paths.h"
#include "support/utf8.h"

namespace tessaline::daemon_manager {
namespace {

using std::chrono::milliseconds;

// Output bytes are read through utf8::lossy, so launchctl output that is not valid UTF-8 still
// yields text.
std::string text_of(const Bytes& bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Every child started here gets the Environment the caller read, the same one its label and paths
// came from.
ProcessCall call(const Environment& env, std::vector<std::string> argv) {
  return ProcessCall{.argv = std::move(argv), .environment = env};
}

Result<std::string> service_target(const Host& host, const Environment& env) {
  auto uid = current_uid(host);
  if (!uid) return Err(uid.error());
  // With uid "501" this gives "gui/501/<label>", the service target the launchctl calls here name.
  return "gui/" + *uid + "/" + daemon_paths::launchd_label(env);
}

bool loaded(const Host& host, const Environment& env) {
  auto target = service_target(host, env);
  if (!target) return false;
  auto ran = host.runner.run_captured(call(env, {"launchctl", "print", *target}));
  // Any failure reads as not loaded, whether from `id -u`, starting launchctl or launchctl's exit
  // status.
  return ran && ran->status.success();
}

// bootout and kickstart -k from the dashboard: launchctl's own messages go to the
// application's output, and the page gets one sentence.
Result<void> run_inherited_step(const Host& host, std::vector<std::string> args, std::string_view name) {
  const Environment env = host.env();
  auto target = service_target(host, env);
  if (!target) return Err(target.error());
  // Builds launchctl, then the given arguments, then the target: {"kickstart", "-k"} becomes
  // launchctl kickstart -k gui/<uid>/<label>.
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(*target);
  auto ran = host.runner.run_inherited(call(env, std::move(argv)));
  if (!ran) return Err("launchctl " + std::string(name) + ": " + ran.error());
  // The output was inherited rather than captured, so there is no stderr to quote and a non-zero
  // exit yields a fixed sentence.
  if (!ran->success()) return Err("launchctl " + std::string(name) + " failed \u2014 is the daemon installed?");
  return {};
}

}  // namespace

void Host::pause(milliseconds duration) const {
  // An injected sleep function, when set, takes the place of the real wait.
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

Result<std::string> current_uid(const Host& host) {
  auto ran = host.runner.run_captured(call(host.env(), {"id", "-u"}));
  if (!ran) return Err("id -u: " + ran.error());
  if (!ran->status.success()) return Err(std::string("id -u failed"));
  return std::string(utf8::trim_white_space(text_of(ran->out)));
}

bool launch_agent_loaded(const Host& host) { return loaded(host, host.env()); }

std::optional<JobReading> read_launch_agent(const Host& host, const std::optional<std::string>& uid) {
  const Environment env = host.env();
  std::string target;
  // A known uid skips the `id -u` child; without one, a failed lookup yields empty, like a failed
  // print.
  if (uid) {
    target = "gui/" + *uid + "/" + daemon_paths::launchd_label(env);
  } else {
    auto known = service_target(host, env);
    if (!known) return std::nullopt;
    target = std::move(*known);
  }
  auto ran = host.runner.run_captured(call(env, {"launchctl", "print", target}));
  if (!ran || !ran->status.success()) return std::nullopt;
  return parse_launchd_print(text_of(ran->out));
}

Result<void> stop_daemon(const Host& host) { return run_inherited_step(host, {"bootout"}, "bootout"); }

Result<void> restart_daemon(const Host& host) { return run_inherited_step(host, {"kickstart", "-k"}, "kickstart"); }

Result<void> start_daemon(const Host& host) {
  const Environment env = host.env();
  auto executable = daemon_paths::binary_path(env);
  if (!executable) return Err(executable.error());
  auto plist = daemon_paths::plist_path(env);
  if (!plist) return Err(plist.error());
  std::error_code error;
  // The error_code overload turns a failed status check into false, so an inaccessible path also
  // reads as not installed.
  if (!std::filesystem::is_regular_file(*executable, error) || !std::filesystem::is_regular_file(*plist, error)) {
    return Err(std::string("the agent is not installed"));
  }
  auto uid = current_uid(host);
  if (!uid) return Err(uid.error());
  const std::string target = "gui/" + *uid + "/" + daemon_paths::launchd_label(env);

  // After a Stop (a bootout) launchd has forgotten the job: load it again from the installed
  // definition. A job the user disabled would refuse the bootstrap; Start is the user asking
  // for it to run.
  if (!loaded(host, env)) {
    (void)host.runner.run_captured(call(env, {"launchctl", "enable", target}));
    auto ran =
        host.runner.run_captured(call(env, {"launchctl", "bootstrap", "gui/" + *uid, utf8::lossy(plist->native())}));
    if (!ran) return Err("launchctl bootstrap: " + ran.error());
    if (!ran->status.success() && !loaded(host, env)) {
      return Err("launchctl bootstrap failed: " + std::string(utf8::trim_white_space(text_of(ran->err))));
    }
  }
  // Without -k: a job that RunAtLoad has just started, or that runs already, is left alone.
  auto ran = host.runner.run_captured(call(env, {"launchctl", "kickstart", target}));
  if (!ran) return Err("launchctl kickstart: " + ran.error());
  if (!ran->status.success()) {
    return Err("launchctl kickstart failed: " + std::string(utf8::trim_white_space(text_of(ran->err))));
  }
  return {};
}

Result<void> register_launch_agent(const Host& host, bool unchanged) {
  const Environment env = host.env();
  auto uid = current_uid(host);
  if (!uid) return Err(uid.error());
  const std::string target = "gui/" + *uid + "/" + daemon_paths::launchd_label(env);

  // Only an unchanged definition on a loaded job takes this path: kickstart -k ends the running
  // process and starts it again from the definition launchd already holds.
  if (unchanged && loaded(host, env)) {
    auto ran = host.runner.run_captured(call(env, {"launchctl", "kickstart", "-k", target}));
    if (!ran) return Err("launchctl kickstart: " + ran.error());
    if (!ran->status.success()) return Err("launchctl kickstart failed: " + text_of(ran->err));
    return {};
  }

  (void)host.runner.run_captured(call(env, {"launchctl", "bootout", target}));
  // The bootout result is ignored because the job may not be loaded. The poll then pauses 100 ms
  // after each reading that still finds the job, at most one second in all, and goes on to the
  // bootstrap even if the job is still listed.
  for (int check = 0; check < 10; ++check) {
    if (!loaded(host, env)) break;
    host.pause(milliseconds(100));
  }

  auto plist = daemon_paths::plist_path(env);
  if (!plist) return Err(plist.error());
  const std::string domain = "gui/" + *uid;
  std::string last_error;
  bool bootstrapped = false;
  // A launchctl that cannot be started returns at once without retrying. A bootstrap that exits
  // non-zero is retried after 250 ms and then after 500 ms, and only the last stderr is kept for
  // the error.
  for (int attempt = 1; attempt <= 3 && !bootstrapped; ++attempt) {
    auto ran = host.runner.run_captured(call(env, {"launchctl", "bootstrap", domain, utf8::lossy(plist->native())}));
    if (!ran) return Err("launchctl bootstrap: " + ran.error());
    if (ran->status.success() || loaded(host, env)) {
      bootstrapped = true;
    } else {
      last_error = std::string(utf8::trim_white_space(text_of(ran->err)));
      if (attempt < 3) host.pause(milliseconds(250 * attempt));
    }
  }
  if (!bootstrapped) return Err("launchctl bootstrap failed after 3 attempts: " + last_error);

  (void)host.runner.run_captured(call(env, {"launchctl", "enable", target}));
  // Success means the job was bootstrapped or found loaded; whether the daemon process itself came
  // up is not checked here.
  return {};
}

}  // namespace tessaline::daemon_manager
