/*
 * Sorts each launch's arguments into deep links and others and keeps the last launch's links under
 * a mutex. `current()` reads those links back for `deep-link:get_current`. `on_launch` writes
 * them, and for a later launch it also pushes them to the page as an event.
 */
#include "extensions/deep_link/deep_link.h"

#include <utility>

#include "platform/origin.h"
#include "support/log.h"

namespace tessaline::extensions {

bool is_deep_link(std::string_view argument) { return platform::url_scheme(argument) == kDeepLinkScheme; }

void DeepLinks::on_launch(const platform::AppHandle& app, const std::vector<std::string>& arguments, bool first) {
  std::vector<std::string> urls;
  for (const auto& argument : arguments) {
    if (is_deep_link(argument)) {
      urls.push_back(argument);
    } else {
      log::warn(log::target::shell, "ignored the launch argument '{}': only {}: URLs are taken", argument,
                kDeepLinkScheme);
    }
  }
  // A launch with no deep links leaves the earlier URLs current.
  if (urls.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // The new list replaces the old one rather than adding to it.
    current_ = urls;
  }
  if (first) return;
  // The URLs are stored before the emit, so if the emit fails the page can still fetch them with
  // get_current.
  if (auto sent = app->emit(kDeepLinkEvent, Json(urls)); !sent) {
    log::warn(log::target::shell, "the deep links of a launch did not reach the page: {}", sent.error());
  }
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void install_deep_link(bridge::Bridge& bridge, std::shared_ptr<const DeepLinks> links) {
  bridge.add_command("deep-link:get_current",
                     [links](const platform::AppHandle&, const bridge::Invocation&, const platform::Responder& r) {
                       const auto urls = links->current();
                       r.resolve(urls ? Json(*urls) : Json(nullptr));
                     });
}

}  // namespace tessaline::extensions
