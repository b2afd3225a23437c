// The updater's commands on the bridge.
#include <atomic>

#include "bridge/worker_answer.h"
#include "extensions/updater/updater.h"
#include "support/cancellation.h"
#include "support/guard.h"

namespace tessaline::updater {

using bridge::Invocation;
using platform::AppHandle;
using platform::Responder;

// Registers the three updater commands. The settings, the `installing` flag and the `installs`
// cancellation are each held by a shared_ptr that the handlers copy, so every command and every
// queued worker task uses the same objects.
void install_updater(bridge::Bridge& bridge, UpdaterSettings settings) {
  const auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
  // One install at a time: two would download twice and race to rename over the same file.
  const auto installing = std::make_shared<std::atomic<bool>>(false);
  // The install handler takes a ticket from this object and "updater:cancel" calls cancel() on it,
  // so a Cancel reaches whichever install holds a ticket.
  const auto installs = std::make_shared<Cancellation>();

  bridge.add_command("updater:check", [shared](const AppHandle& app, const Invocation&, const Responder& r) {
    // The check runs on Lane::waits. The running version and the quit token are read here, on the
    // calling thread, and copied into the task.
    bridge::answer_from_worker(*app, Lane::waits, r, "updater:check",
                               [shared, version = app->info().version, stop = app->stop_token()]() -> Result<Json> {
                                 // A quit ends the wait for the release server.
                                 auto check = check_for_update(*shared, version, stop);
                                 if (!check) return Err(check.error());
                                 return check->to_json();
                               });
  });

  bridge.add_command("updater:download_and_install",
                     [shared, installing, installs](const AppHandle& app, const Invocation&, const Responder& r) {
                       // exchange returns the previous value. If another install already set it,
                       // this call is refused and leaves the flag set. Otherwise this call owns
                       // the flag until the worker clears it.
                       if (installing->exchange(true)) return r.reject("an update is already being installed");
                       // Taken now, so that a Cancel also reaches an install still queued.
                       auto ticket = std::make_shared<Cancellation::Ticket>(installs->begin(app->stop_token()));
                       app->submit(Lane::waits, [shared, installing, app, r, ticket] {
                         // Runs on the worker thread during the download and emits one event per
                         // report. A failed emit is ignored, so it never stops the install.
                         const auto progress = [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                           Json payload = Json::object();
                           payload["downloaded"] = downloaded;
                           // JSON null when the server announced no length.
                           payload["total"] = total ? Json(*total) : Json(nullptr);
                           (void)app->emit("updater-progress", payload);
                         };
                         // Holds a failure unless download_and_install assigns its answer.
                         Result<std::string> result = Err("the update did not run");
                         const auto ran = guarded("updater:download_and_install", [&] {
                           // The ticket supplies both tokens: `stop` for the download and `cancel`
                           // for the user's Cancel.
                           result = download_and_install(*shared, app->info().version, progress, ticket->token(),
                                                         ticket->cancel_token());
                         });
                         // The flag is cleared on every path, before any answer is sent. A client
                         // that hears the answer can therefore start a new install at once.
                         installing->store(false);
                         // An error from guarded comes first; in that case `result` was never
                         // used.
                         if (!ran) return r.reject(ran.error());
                         if (!result) return r.reject(result.error());
                         Json answer = Json::object();
                         answer["installed"] = *result;
                         r.resolve(std::move(answer));
                       });
                     });

  // Answered at once on the calling thread, whether or not an install is running.
  bridge.add_command("updater:cancel", [installs](const AppHandle&, const Invocation&, const Responder& r) {
    installs->cancel();
    r.resolve(nullptr);
  });
}

}  // namespace tessaline::updater
