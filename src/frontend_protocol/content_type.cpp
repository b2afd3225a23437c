/*
 * Picks a Content-Type for a path from a fixed extension table: path_extension takes the last
 * component's extension, and content_type_for matches it without ASCII case, falling back to
 * kOctetStream.
 */
#include "frontend_protocol/content_type.h"

#include "support/text.h"

#include <array>
#include <utility>

namespace tessaline::frontend_protocol {
namespace {

// Scanned linearly, first match wins; keys are lower case because the lookup ignores ASCII case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"webmanifest", "application/manifest+json"},
}};

}  // namespace

bool path_extension(std::string_view path, std::string_view* extension) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // For "a/b.tar.gz/" the trailing slash is stripped first, so name is "b.tar.gz" and the
  // extension is "gz", not empty.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden name such as ".well-known"; ".." has its last dot at index 1,
  // so it needs its own test.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  // A null `extension` lets callers only ask whether there is one.
  if (extension != nullptr) *extension = name.substr(dot + 1);
  return true;
}

std::string_view content_type_for(std::string_view path) {
  std::string_view ext;
  // "app.JS" gives "JS", which matches "js" below.
  if (!path_extension(path, &ext)) return kOctetStream;
  for (const auto& [key, type] : kTypes) {
    if (equals_ignoring_ascii_case(ext, key)) return type;
  }
  return kOctetStream;
}

}  // namespace tessaline::frontend_protocol
