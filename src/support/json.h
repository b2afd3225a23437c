#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_fwd.h"

namespace tessaline {

// The JSON reader's message without its "[json.exception.parse_error.101] " tag, for error
// texts that reach the user.
inline std::string json_error_text(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace tessaline
