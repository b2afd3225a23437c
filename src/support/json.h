#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaline {

// Objects keep the order in which keys were inserted: answers reach the page with their keys
// in the order the commands define, and tests compare the JSON text.
using Json = nlohmann::ordered_json;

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
