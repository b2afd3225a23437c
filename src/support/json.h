#pragma once

#include <nlohmann/json.hpp>

namespace tessaline {

// Objects keep the order in which keys were inserted: answers reach the page with their keys
// in the order the commands define, and tests compare the JSON text.
using Json = nlohmann::ordered_json;

}  // namespace tessaline
