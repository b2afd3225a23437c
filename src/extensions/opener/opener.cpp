/*
 * Checks URLs and paths that the page asks to open, then runs the opening itself as a job on the
 * waits lane. That keeps GIO and D-Bus calls off the UI thread. URL checks run before the job, so
 * a refused URL is rejected at once. Path checks touch the file system, so they run inside the
 * job. `reveal_item` tries the file manager first and falls back to opening the folder that holds
 * the item.
 */
#include "extensions/opener/opener.h"

#include <system_error>
#include <utility>

#include "bridge/args.h"
#include "bridge/worker_answer.h"
#include "platform/navigation.h"
#include "platform/origin.h"
#include "support/log.h"

namespace tessaline::extensions {
namespace {

using bridge::Args;
using bridge::Invocation;
using platform::AppHandle;
using platform::Responder;

// Opening hands a URL or a path to another program through GIO and D-Bus: never on the UI
// thread. The job's outcome answers the call: null, or its error text.
void answer_from_worker(const AppHandle& app, const Responder& r, std::string what,
                        std::function<Result<void>()> job) {
  // `null_answer` turns the job's `Result<void>` into null on success or into its error.
  bridge::answer_from_worker(*app, Lane::waits, r, std::move(what),
                             [job = std::move(job)] { return bridge::null_answer(job()); });
}

}  // namespace

Result<std::string> openable_url(std::string_view url) {
  // A C string ends at the first NUL: the handler would get a shorter URL than the one checked.
  if (url.find('\0') != std::string_view::npos) return Err("cannot open a URL that holds a NUL character");
  const auto refuse = [url](std::string_view reason) {
    return Err("cannot open '" + std::string(url) + "': " + std::string(reason));
  };
  const auto scheme = platform::url_scheme(url);
  if (!scheme) return refuse("not a URL");
  // Schemes outside the system-opened set stop here. Of those that pass, only http and https also
  // need a host.
  if (!platform::opened_by_the_system(*scheme)) return refuse("only http, https, mailto and tel links are opened");
  if (*scheme == "http" || *scheme == "https") {
    const std::string_view rest = url.substr(scheme->size() + 1);
    const std::string_view authority =
        rest.substr(0, 2) == "//" ? rest.substr(2, rest.find_first_of("/?#", 2) - 2) : std::string_view();
    if (authority.empty()) return refuse("a web link needs a host");
  }
  return std::string(url);
}

Result<std::filesystem::path> existing_path(std::string_view text, std::string_view action) {
  if (text.find('\0') != std::string_view::npos) {
    return Err("cannot " + std::string(action) + " a path that holds a NUL character");
  }
  const auto refuse = [&](std::string_view reason) {
    return Err("cannot " + std::string(action) + " '" + std::string(text) + "': " + std::string(reason));
  };
  std::filesystem::path path{std::string(text)};
  if (!path.is_absolute()) return refuse("not an absolute path");
  std::error_code error;
  (void)std::filesystem::status(path, error);
  if (error) return refuse(os_error_text(error.value()));
  return path;
}

Result<void> reveal_item(platform::FileManager& file_manager, platform::SystemOpener& opener,
                         const std::filesystem::path& path) {
  // Normalising removes "." and ".." segments before the item's parent folder is taken.
  std::filesystem::path item = path.lexically_normal();
  if (!item.has_filename()) item = item.parent_path();  // "/a/b/" names the folder b
  auto shown = file_manager.show_item(item);
  if (shown) return {};
  // A file manager failure is only logged at info level. The fallback's own error is what answers
  // the call.
  log::info(log::target::shell, "{}; opening the folder that holds it instead", shown.error());
  return opener.open(item.parent_path().string());
}

void install_opener(bridge::Bridge& bridge, std::shared_ptr<platform::SystemOpener> opener,
                    std::shared_ptr<platform::FileManager> file_manager) {
  bridge.add_command("opener:open_url", [opener](const AppHandle& app, const Invocation& call, const Responder& r) {
    auto url = Args(call).string("url");
    if (!url) return r.reject(url.error());
    auto openable = openable_url(*url);
    if (!openable) return r.reject(openable.error());
    // The URL was already checked here, so the job only opens it.
    answer_from_worker(app, r, call.command, [opener, url = std::move(*openable)] { return opener->open(url); });
  });
  bridge.add_command("opener:open_path", [opener](const AppHandle& app, const Invocation& call, const Responder& r) {
    auto text = Args(call).string("path");
    if (!text) return r.reject(text.error());
    answer_from_worker(app, r, call.command, [opener, text = std::move(*text)]() -> Result<void> {
      // The existence check runs in the job because it touches the file system.
      auto path = existing_path(text, "open");
      if (!path) return Err(path.error());
      return opener->open(path->string());
    });
  });
  bridge.add_command("opener:reveal_item_in_dir", [opener, file_manager](const AppHandle& app, const Invocation& call,
                                                                         const Responder& r) {
    auto text = Args(call).string("path");
    if (!text) return r.reject(text.error());
    // Both shared pointers are captured, so the opener and the file manager live as long as the
    // job.
    answer_from_worker(app, r, call.command, [opener, file_manager, text = std::move(*text)]() -> Result<void> {
      auto path = existing_path(text, "show");
      if (!path) return Err(path.error());
      return reveal_item(*file_manager, *opener, *path);
    });
  });
}

}  // namespace tessaline::extensions
