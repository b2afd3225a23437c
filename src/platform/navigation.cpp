#include "platform/navigation.h"

#include <array>

#include "support/text.h"

namespace tessaline::platform {

bool opened_by_the_system(std::string_view scheme) {
  constexpr std::array<std::string_view, 4> kExternal = {"http", "https", "mailto", "tel"};
  const std::string lower = ascii_lower(scheme);
  for (const auto s : kExternal) {
    if (s == lower) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(const TrustedOrigins& trusted, const NavigationRequest& request) {
  const auto scheme = url_scheme(request.uri);
  if (!scheme) return NavigationVerdict::refuse;
  const bool external = opened_by_the_system(*scheme);
  const bool ours = trusted.contains(request.uri);
  // Only a real click counts: a script that dispatches a click with modifiers of its own
  // must not be able to start programs past the pop-up rules.
  const bool clicked = request.link_click && request.user_gesture;
  const bool asked_elsewhere = clicked && request.control_or_shift;
  const bool web = *scheme == "http" || *scheme == "https";
  if (request.redirect && !web && !ours) return NavigationVerdict::refuse;
  switch (request.kind) {
    case NavigationKind::any_frame:
      if (asked_elsewhere && external && !ours) return NavigationVerdict::open_externally;
      // Decided here, before the site is asked: its answer could only be an error page or a
      // redirect that the window must not follow.
      if (clicked && web && !ours) return NavigationVerdict::open_externally;
      if (*scheme == "mailto" || *scheme == "tel") {
        return request.user_gesture ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
      }
      return *scheme == "file" ? NavigationVerdict::refuse : NavigationVerdict::allow;
    case NavigationKind::top_level:
      if (ours) return NavigationVerdict::allow;
      break;
    case NavigationKind::new_window:
      if (ours) return request.link_click ? NavigationVerdict::load_in_window : NavigationVerdict::refuse;
      break;
  }
  return external ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
}

bool download_allowed(const TrustedOrigins& trusted, std::string_view page_uri, std::string_view download_uri) {
  return trusted.contains(page_uri) && trusted.contains(download_uri);
}

}  // namespace tessaline::platform
