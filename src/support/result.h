// The one result type of the code base: a value, or one human-readable error text.
// Nothing throws across a module boundary; callers log the text or hand it on unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tessaline {

// [[nodiscard]]: an ignored error is a compiler warning. Write `(void)` where dropping one is
// the intended behaviour.
template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
  using Base = tl::expected<T, std::string>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Builds the error side of any Result: `return Err("no such thing");`
inline tl::unexpected<std::string> Err(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// The operating system's description of errno value `errnum`, followed by
// " (os error N)", as in "No such file or directory (os error 2)".
// This is the one place where errno becomes text.
std::string os_error_text(int errnum);

}  // namespace tessaline
