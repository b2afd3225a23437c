#include "shell/commands.h"

#include "bridge/args.h"
#include "config/origins.h"
#include "frontend_cache/activation.h"
#include "support/guard.h"
#include "shell/window_mode.h"
#include "support/thread_pool.h"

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

// Runs `job` on the blocking pool and answers with the object {<flag>: bool, "version": text or
// null} built from its result. A job that throws is answered with `task_failure` + its text.
void answer_from_pool(const Responder& r, const char* flag, std::string task_failure,
                      std::function<Result<std::optional<std::string>>()> job) {
  blocking_pool().submit([r, flag, task_failure = std::move(task_failure), job = std::move(job)] {
    Result<std::optional<std::string>> result = std::optional<std::string>();
    const auto ran = guarded("a frontend cache job", [&] { result = job(); });
    if (!ran) return r.reject(task_failure + ran.error());
    if (!result) return r.reject(result.error());
    Json answer = Json::object();
    answer[flag] = result->has_value();
    answer["version"] = result->has_value() ? Json(**result) : Json(nullptr);
    r.resolve(std::move(answer));
  });
}

}  // namespace

void install_commands(bridge::Bridge& bridge, const ShellServices& services) {
  for (const auto name : kCommandNames) bridge.add_command(std::string(name), nullptr);
  bridge.add_command("platform", platform_command);

  config::ConfigStore& store = services.config;
  bridge.add_command("get_dashboard_origin", [&store](const AppHandle&, const Invocation&, const Responder& r) {
    // Until the origins have been probed (a first start without a usable settings file), the
    // answer waits off the UI thread instead of freezing the window.
    if (store.ready()) {
      r.resolve(config::api_origin(store.resolved()));
    } else {
      blocking_pool().submit([&store, r] { r.resolve(config::api_origin(store.resolved())); });
    }
  });
  bridge.add_command("set_dashboard_origin", [&store](const AppHandle&, const Invocation& call, const Responder& r) {
    auto origin = Args(call).string("origin");
    if (!origin) return r.reject(origin.error());
    answer(r, store.save_dashboard_origin(*origin));
  });
  bridge.add_command("set_auth_window_mode",
                     [geometry = services.geometry, &compact = services.compact](
                         const AppHandle& app, const Invocation& call, const Responder& r) {
                       auto wanted = Args(call).boolean("compact");
                       if (!wanted) return r.reject(wanted.error());
                       answer(r, set_auth_window_mode(*app, *geometry, compact, *wanted));
                     });
  bridge.add_command("get_frontend_info", [](const AppHandle& app, const Invocation&, const Responder& r) {
    r.resolve(frontend_cache::frontend_info(*app));
  });
  bridge.add_command("check_frontend_update",
                     [updates = services.updates](const AppHandle& app, const Invocation&, const Responder& r) {
                       answer_from_pool(r, "updated", "frontend update task failed: ",
                                        [app, updates] { return frontend_cache::check_and_apply(*app, updates); });
                     });
  bridge.add_command("activate_frontend_update", [](const AppHandle& app, const Invocation&, const Responder& r) {
    answer_from_pool(r, "activated", "frontend activation task failed: ",
                     [app] { return frontend_cache::activate_pending(*app); });
  });
  bridge.add_command("restart_app",
                     [](const AppHandle& app, const Invocation&, const Responder& r) { restart_app(*app, r); });
}

}  // namespace tessaline
