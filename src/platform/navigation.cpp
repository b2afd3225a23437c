#include "platform/navigation.h"

#include <array>

namespace tessaline::platform {
namespace {

bool handled_by_the_system(std::string_view scheme) {
  constexpr std::array<std::string_view, 4> kExternal = {"http", "https", "mailto", "tel"};
  for (const auto s : kExternal) {
    if (s == scheme) return true;
  }
  return false;
}

}  // namespace

NavigationVerdict decide_navigation(const TrustedOrigins& trusted, std::string_view uri, NavigationKind kind,
                                    bool user_gesture) {
  const auto scheme = url_scheme(uri);
  if (!scheme) return NavigationVerdict::refuse;
  switch (kind) {
    case NavigationKind::any_frame:
      if (*scheme == "mailto" || *scheme == "tel") {
        return user_gesture ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
      }
      return *scheme == "file" ? NavigationVerdict::refuse : NavigationVerdict::allow;
    case NavigationKind::top_level:
      if (trusted.contains(uri)) return NavigationVerdict::allow;
      break;
    case NavigationKind::new_window:
      // The application has exactly one window; a dashboard page asking for another gets
      // nothing rather than a second copy of itself.
      if (trusted.contains(uri)) return NavigationVerdict::refuse;
      break;
  }
  return handled_by_the_system(*scheme) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
}

bool download_allowed(const TrustedOrigins& trusted, std::string_view page_uri, std::string_view download_uri) {
  return trusted.contains(page_uri) && trusted.contains(download_uri);
}

}  // namespace tessaline::platform
