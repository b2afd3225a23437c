/*
 * Parses a URL's scheme and origin by hand and keeps a list of normalised origins to match URLs
 * against. url_origin builds on url_scheme, unwraps blob: URLs by recursion and lower-cases scheme
 * and authority. TrustedOrigins normalises its entries with url_origin when built, and contains()
 * compares each queried URL's origin with them exactly.
 */
#include "platform/origin.h"

#include <algorithm>

#include "support/text.h"

namespace tessaline::platform {
namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  // A colon at index 0 means an empty scheme, so ":x" has none.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  }
  return ascii_lower(url.substr(0, colon));
}

std::optional<std::string> url_origin(std::string_view url) {
  const auto scheme = url_scheme(url);
  if (!scheme) return std::nullopt;
  // A blob URL made by a page carries that page's origin.
  if (*scheme == "blob") return url_origin(url.substr(5));
  const std::string_view rest = url.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  // The authority runs from after "//" to the first "/", "?" or "#", or to the end when none
  // follows.
  const std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/?#"));
  // No legitimate page of ours carries user information, so such a URL has no origin we
  // could trust.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return *scheme + "://" + ascii_lower(authority);
}

TrustedOrigins::TrustedOrigins(const std::vector<std::string>& origins) {
  for (const auto& origin : origins) {
    if (auto normal = url_origin(origin)) origins_.push_back(*normal);
  }
}

bool TrustedOrigins::contains(std::string_view url) const {
  const auto origin = url_origin(url);
  return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

}  // namespace tessaline::platform
