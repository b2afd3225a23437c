// The commands of the Settings page's start-at-login switches, the Agent page's removal and
// "Copy diagnostics".
#include "shell/login_commands.h"

#include "bridge/args.h"
#include "bridge/worker_answer.h"
#include "daemon_manager/removal.h"
#include "shell/diagnostics.h"
#include "support/json.h"

namespace tessaline {
namespace {

using bridge::Args;
using bridge::Invocation;
using platform::AppHandle;
using platform::LoginItem;
using platform::Responder;

// Queries both items in order and fails the whole answer at the first error, so the page never
// receives a half-filled object. The keys come from login_item_name.
Result<Json> login_items_now(platform::LoginItems& items) {
  Json answer = Json::object();
  for (const auto item : {LoginItem::app, LoginItem::agent}) {
    auto enabled = items.enabled(item);
    if (!enabled) return Err(enabled.error());
    answer[std::string(platform::login_item_name(item))] = *enabled;
  }
  return answer;
}

void install_login_item_commands(bridge::Bridge& bridge, const std::shared_ptr<platform::LoginItems>& items) {
  // Both on the files lane, in the order they came: a read that follows a change sees it.
  bridge.add_command("get_login_items", [items](const AppHandle& app, const Invocation&, const Responder& r) {
    bridge::answer_from_worker(*app, Lane::files, r, "get_login_items", [items] { return login_items_now(*items); });
  });
  // The arguments are checked before any work is queued. The agent's name picks the agent and the
  // app's name keeps the default; any other name is rejected, as is a missing or non-boolean
  // "enabled".
  bridge.add_command("set_login_item", [items](const AppHandle& app, const Invocation& call, const Responder& r) {
    const Args args(call);
    auto name = args.string("item");
    if (!name) return r.reject(name.error());
    LoginItem item = LoginItem::app;
    if (*name == platform::login_item_name(LoginItem::agent)) {
      item = LoginItem::agent;
    } else if (*name != platform::login_item_name(LoginItem::app)) {
      return r.reject(args.error("item", "expected \"app\" or \"agent\""));
    }
    auto enabled = args.boolean("enabled");
    if (!enabled) return r.reject(enabled.error());
    bridge::answer_from_worker(*app, Lane::files, r, "set_login_item",
                               [items, item, enabled = *enabled]() -> Result<Json> {
                                 // After a successful change, the answer is a fresh read of both
                                 // items, giving the state the system reports rather than the one
                                 // requested.
                                 if (auto set = items->set_enabled(item, enabled); !set) return Err(set.error());
                                 return login_items_now(*items);
                               });
  });
}

}  // namespace

void install_login_commands(bridge::Bridge& bridge, const ShellServices& services) {
  // Each group is added only when its service exists. Without a daemon host, neither remove_daemon
  // nor copy_diagnostics is registered.
  if (services.login_items) install_login_item_commands(bridge, services.login_items);

  if (services.daemon) {
    const auto host = services.daemon;
    const auto watcher = services.daemon_status;
    bridge.add_command("remove_daemon", [host, watcher](const AppHandle& app, const Invocation& call,
                                                        const Responder& r) {
      auto keep_logs = Args(call).optional_boolean("keepLogs");
      if (!keep_logs) return r.reject(keep_logs.error());
      // An omitted keepLogs keeps the logs.
      const daemon_manager::RemovalRequest request{.keep_logs = keep_logs->value_or(true)};
      // With the other daemon commands that change it, one at a time; the live status hears
      // of the removal at once.
      bridge::answer_from_worker(*app, Lane::control, r, "remove_daemon", [host, watcher, request]() -> Result<Json> {
        auto removed = daemon_manager::remove_daemon(*host, request);
        // The watcher is poked whether or not the removal succeeded.
        if (watcher) watcher->poke();
        return bridge::null_answer(removed);
      });
    });

    // Captured by reference in the command below, so this ConfigStore must outlive the bridge's
    // commands.
    config::ConfigStore& settings = services.config;
    const auto clipboard = services.clipboard;
    const auto items = services.login_items;
    bridge.add_command("copy_diagnostics", [host, watcher, clipboard, items, &settings](
                                               const AppHandle& app, const Invocation&, const Responder& r) {
      // Checked before any work is queued, so a missing clipboard costs no gathering.
      if (!clipboard) return r.reject("the clipboard is not available");
      // Gathered on a worker (programs, files, the credential store); copied on the UI thread,
      // where the toolkit owns the clipboard.
      app->submit(Lane::waits, [app, host, watcher, clipboard, items, &settings, r] {
        std::string text;
        // An exception from gathering, rendering or reading the secrets becomes a rejection
        // instead of escaping the worker.
        try {
          text = render_diagnostics(gather_diagnostics(*app, *host, settings, watcher, items), known_secrets(*host));
        } catch (const std::exception& error) {
          return r.reject(std::string("could not put the diagnostics together: ") + error.what());
        }
        // The answer is the copied text itself, so what is resolved always matches what is on the
        // clipboard.
        app->run_on_main_thread([clipboard, r, text = std::move(text)] {
          clipboard->set_text(text);
          r.resolve(text);
        });
      });
    });
  }
}

}  // namespace tessaline
