#include "support/redact.h"

#include <regex>

namespace tessaline {
namespace {

const std::regex& named_value() {
  // A name that says what the value is, then = or : (a JSON key's closing quote allowed) or
  // just blanks ("Bearer abc"), then the value up to a delimiter, with the scheme word of an
  // Authorization header taken along ("Authorization: Bearer abc").
  static const std::regex pattern(
      R"(([A-Za-z0-9_.-]*(?:token|secret|passw(?:or)?d|api[_-]?key|authorization|bearer|cookie|credential))"
      R"([A-Za-z0-9_.-]*)("?[ \t]*[:=][ \t]*"?|[ \t]+)((?:bearer|basic|digest|token)[ \t]+)?([^\s"',;&]+))",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return pattern;
}

const std::regex& url_user_information() {
  static const std::regex pattern(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@]+@)", std::regex::optimize);
  return pattern;
}

const std::regex& query_value() {
  static const std::regex pattern(R"(([?&][^=\s&#?]+=)[^&\s#"']+)", std::regex::optimize);
  return pattern;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  out = std::regex_replace(out, url_user_information(), "$1[redacted]@");
  out = std::regex_replace(out, query_value(), "$1[redacted]");
  out = std::regex_replace(out, named_value(), "$1$2[redacted]");
  return out;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace tessaline
