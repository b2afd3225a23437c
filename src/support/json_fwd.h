// The JSON value type by name only, for headers that pass it along: nlohmann's full header is
// some 25,000 lines, and only the files that build or read JSON include it (support/json.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tessaline {

// Objects keep the order in which keys were inserted: answers reach the page with their keys
// in the order the commands define, and tests compare the JSON text.
using Json = nlohmann::ordered_json;

}  // namespace tessaline
