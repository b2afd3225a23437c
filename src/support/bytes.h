#pragma once

#include <cstdint>
#include <vector>

namespace tessaline {

// An owned byte buffer: file contents, decompressed assets, response bodies.
using Bytes = std::vector<std::uint8_t>;

}  // namespace tessaline
