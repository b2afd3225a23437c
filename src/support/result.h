// The one result type of the code base: a value, or one human-readable error text.
// Nothing throws across a module boundary; callers log the text or hand it on unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tessaline {

template <class T = void>
using Result = tl::expected<T, std::string>;

// Builds the error side of any Result: `return Err("no such thing");`
inline tl::unexpected<std::string> Err(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// The operating system's description of errno value `errnum`, followed by
// " (os error N)", as in "No such file or directory (os error 2)".
// This is the one place where errno becomes text.
std::string os_error_text(int errnum);

}  // namespace tessaline
