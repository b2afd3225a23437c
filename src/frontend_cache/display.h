// Texts from an archive or a manifest (entry paths, version names) as error messages show
// them.
#pragma once

#include <string>
#include <string_view>

namespace tessaline::frontend_cache {

// `text` with every byte that does not start well-formed UTF-8, and every NUL, replaced by
// U+FFFD: a message never carries a byte that would cut it short or garble a log line.
std::string display_text(std::string_view text);

}  // namespace tessaline::frontend_cache
