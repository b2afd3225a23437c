// MIME types by file extension, for files served from a downloaded dashboard bundle and
// recorded for the built-in assets when they are embedded.
#pragma once

#include <string_view>

namespace tessaline::frontend_protocol {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension of the last component of `path` (trailing "/" ignored): the text after its
// last ".", when that component holds a "." anywhere but as its first character. ".." and
// ".well-known" have none; "x." has the empty extension. Returns false when there is none.
bool path_extension(std::string_view path, std::string_view* extension);

// The Content-Type value for `path`, by its extension compared without ASCII case;
// application/octet-stream for no extension or one that is not listed.
std::string_view content_type_for(std::string_view path);

}  // namespace tessaline::frontend_protocol
