// Origins of URLs, and the set of origins whose pages the application trusts: the bridge
// accepts commands only from them, the bridge scripts run only in them, and the main window's
// top-level navigation stays on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// "scheme://host[:port]" lower-cased, or nothing for a URL without an authority or with user
// information in it ("scheme://trusted@evil/" names the host "evil"). A "blob:" URL has the
// origin of the URL it wraps.
std::optional<std::string> url_origin(std::string_view url);

// The scheme of `url` lower-cased ("https" for "HTTPS://x"), or nothing when `url` does not
// start with a valid scheme followed by ":".
std::optional<std::string> url_scheme(std::string_view url);

class TrustedOrigins {
 public:
  TrustedOrigins() = default;
  // Each entry is normalised with url_origin; entries without an origin are dropped.
  explicit TrustedOrigins(const std::vector<std::string>& origins);

  // Whether the page at `url` has one of the trusted origins (scheme, host and port compared
  // without case; user information never trusted).
  bool contains(std::string_view url) const;
  // Normalised ("scheme://host[:port]"), in the order given.
  const std::vector<std::string>& list() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace tessaline::platform
