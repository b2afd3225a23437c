// The deep-link extension. The application claims the URL scheme "tessaline": the desktop
// opens such a link by launching the program with it (`tessaline tessaline://...`), and a
// launch while the application runs hands its arguments to the running instance.
//
//   deep-link:get_current      -> the URLs the application was last opened with, or null
//   event "deep-link-received" -> the URLs of each later launch that brought some
//
// Only URLs of the scheme are taken; every other argument is logged and dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "platform/app.h"

namespace tessaline::extensions {

inline constexpr std::string_view kDeepLinkScheme = "tessaline";
inline constexpr std::string_view kDeepLinkEvent = "deep-link-received";

// Whether `argument` is a URL of the deep-link scheme (the scheme compared without case).
bool is_deep_link(std::string_view argument);

// The URLs of the launches. Thread-safe.
class DeepLinks {
 public:
  // Takes the arguments of one launch, without the program's name: this process's own
  // (`first`), or those of a later launch handed over to it. When they hold deep links,
  // those become the current URLs, and for a later launch "deep-link-received" is emitted
  // with them (the first launch's URLs are there before the page, which asks for them).
  void on_launch(const platform::AppHandle& app, const std::vector<std::string>& arguments, bool first);
  // The URLs of the last launch that brought some; nothing before the first such launch.
  std::optional<std::vector<std::string>> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

// Adds deep-link:get_current, answering from `links`.
void install_deep_link(bridge::Bridge& bridge, std::shared_ptr<const DeepLinks> links);

}  // namespace tessaline::extensions
