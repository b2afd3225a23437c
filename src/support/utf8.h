// UTF-8 decoding where the rules of a file or a text say "well-formed UTF-8" or "Unicode white
// space" (Unicode's White_Space property): the settings file, origins, version texts. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::utf8 {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence. The empty text is well-formed.
bool valid(std::string_view text);

// The code point starting at `text[pos]` and its length in bytes; nothing when the bytes
// there do not start a well-formed sequence. `pos` must be less than text.size().
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// Unicode's White_Space property (PropList.txt): the 25 code points of tab to carriage
// return, space, NEL, no-break space, ogham space mark, the en quad to hair space, line and
// paragraph separators, narrow no-break space, medium mathematical space, ideographic space.
bool is_white_space(char32_t code_point);

// `text` without the white-space code points at either end. Bytes that do not decode are not
// white space: trimming stops at them, so malformed text comes back with them in place.
std::string_view trim_white_space(std::string_view text);

// `bytes` as text: well-formed sequences kept, and each maximal ill-formed part (a lead byte
// with as many of its continuation bytes as fit, or a lone byte) replaced by one U+FFFD, as
// Unicode recommends. For a program's output, or a path, shown as text.
std::string lossy(std::string_view bytes);

}  // namespace tessaline::utf8
