/*
 * Decodes the release document into a Release, checking each key's type and naming the bad key's
 * path in the error. package_file_name takes the percent-decoded last segment of a package URL.
 * current_platform_key picks this build's platform key at compile time.
 */
#include "extensions/updater/release.h"

#include "support/json.h"
#include "support/utf8.h"

namespace tessaline::updater {
namespace {

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The string under `key` of `object`; nothing when absent or null and `optional`.
Result<std::optional<std::string>> string_member(const Json& object, std::string_view key, const std::string& where,
                                                 bool optional) {
  const auto it = object.find(key);
  // A null value counts as absent only for optional keys. For a required key, null falls through
  // to the type check: {"version": null} gives "\"version\" must be a string".
  if (it == object.end() || (optional && it->is_null())) {
    if (optional) return std::optional<std::string>();
    return Err(where + in_quotes(key) + " is missing");
  }
  if (!it->is_string()) return Err(where + in_quotes(key) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_string(const Json& object, std::string_view key, const std::string& where) {
  auto value = string_member(object, key, where, false);
  if (!value) return Err(value.error());
  // The first * unwraps the Result, the second the optional, which a required key always fills.
  return std::move(**value);
}

}  // namespace

const ReleasePackage* Release::package(std::string_view platform) const {
  const auto it = platforms.find(platform);
  return it == platforms.end() ? nullptr : &it->second;
}

Result<Release> parse_release(std::string_view json_text) {
  Json document;
  try {
    // A JSON syntax error becomes an error answer instead of propagating as an exception.
    document = Json::parse(json_text);
  } catch (const nlohmann::json::exception& error) {
    return Err(json_error_text(error));
  }
  if (!document.is_object()) return Err("the document must be a JSON object");

  Release release;
  auto version = required_string(document, "version", "");
  if (!version) return Err(version.error());
  const auto parsed = SemVer::parse(*version);
  if (!parsed) {
    // The text goes into an error the user reads; a long one is cut rather than echoed whole.
    const std::string shown = version->size() > 64 ? utf8::lossy(version->substr(0, 64)) + "..." : *version;
    return Err("\"version\" is not a semantic version: \"" + shown + "\"");
  }
  release.version = *parsed;
  // Kept exactly as spelled, build metadata included, for messages shown to the user.
  release.version_text = std::move(*version);

  auto notes = string_member(document, "notes", "", true);
  if (!notes) return Err(notes.error());
  release.notes = std::move(*notes);
  auto date = string_member(document, "pub_date", "", true);
  if (!date) return Err(date.error());
  release.date = std::move(*date);

  const auto platforms = document.find("platforms");
  if (platforms == document.end()) return Err("\"platforms\" is missing");
  if (!platforms->is_object()) return Err("\"platforms\" must be an object");
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = "\"platforms\"." + in_quotes(name) + ".";
    // For example, "platforms": {"linux-x86_64": 5} gives "\"platforms\".\"linux-x86_64\" must be
    // an object".
    if (!entry.is_object()) return Err("\"platforms\"." + in_quotes(name) + " must be an object");
    auto url = required_string(entry, "url", where);
    if (!url) return Err(url.error());
    auto signature = required_string(entry, "signature", where);
    if (!signature) return Err(signature.error());
    // An empty url or signature is accepted here; only the type is checked.
    release.platforms.emplace(name, ReleasePackage{std::move(*url), std::move(*signature)});
  }
  return release;
}

std::optional<std::string> package_file_name(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.find('/') == std::string_view::npos) return std::nullopt;
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      name += segment[i];
      continue;
    }
    unsigned value = 0;
    // An escape needs two characters after '%'. "a%4" fails here.
    if (i + 2 >= segment.size()) return std::nullopt;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      const char c = segment[j];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      // Two hex digits give 0 to 255. "%20" gives 2*16+0 = 32, a space, so the example above
      // yields "app v2".
      value = value * 16 + static_cast<unsigned>(digit);
    }
    name += static_cast<char>(value);
    i += 2;
  }
  // An encoded slash would name a path, and a NUL no file at all.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// Chosen at compile time. A processor with no key here fails the build instead of getting a wrong
// key.
std::string_view current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no release platform key for this processor"
#endif
}

}  // namespace tessaline::updater
