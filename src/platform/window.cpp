/*
 * Applies the input checks that Window's rule-bearing methods share, then hands input that passed
 * to the backend's matching *_impl override. A failed check returns an error text and never
 * reaches the backend.
 */
#include "platform/window.h"

#include <cmath>

#include "platform/navigation.h"

namespace tessaline::platform {
namespace {

// Refuses NaN and infinities through isfinite, and zero or negative sides through the comparison,
// so 0.0, -1.5 and INFINITY all fail.
bool usable(double side) { return std::isfinite(side) && side > 0; }

bool usable(const LogicalSize& size) { return usable(size.width) && usable(size.height); }

// A URL as the web view would take it: a scheme, and no spaces or control characters that a
// loader would strip or choke on.
bool looks_like_url(std::string_view url) {
  // A text without a scheme, as url_scheme judges it, is refused before its characters are
  // scanned.
  if (!url_scheme(url)) return false;
  for (const char c : url) {
    // Refuses bytes 0x00 to 0x20 (controls and space) and DEL. The unsigned cast keeps bytes above
    // 0x7f, as in UTF-8, from reading as negative and being refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<void> Window::navigate(std::string_view url) {
  std::string text(url);
  // Checked first, so an empty text gets its own message.
  if (text.empty()) return Err("cannot navigate to an empty URL");
  if (!looks_like_url(text)) return Err("cannot navigate to '" + text + "': not a URL");
  // Only the allow verdict passes; any other verdict refuses the top-level navigation.
  if (decide_navigation(rules_.trusted, text, NavigationKind::top_level) != NavigationVerdict::allow) {
    return Err("cannot navigate to '" + text + "': the window shows only the dashboard");
  }
  return navigate_impl(text);
}

Result<void> Window::set_size(PhysicalSize size) {
  if (size.width == 0 || size.height == 0) return Err("a window size must be positive");
  return set_size_impl(size);
}

Result<void> Window::set_size(LogicalSize size) {
  if (!usable(size)) return Err("a window size must be positive");
  return set_size_impl(size);
}

Result<void> Window::set_min_size(std::optional<LogicalSize> size) {
  // An empty optional skips the check and reaches the backend as is.
  if (size && !usable(*size)) return Err("a minimum window size must be positive");
  return set_min_size_impl(size);
}

Result<void> Window::toggle_devtools() {
  // Refused before the backend is reached whenever the window's rules lack developer tools.
  if (!rules_.devtools) return Err("developer tools are not available in this build");
  return toggle_devtools_impl();
}

}  // namespace tessaline::platform
