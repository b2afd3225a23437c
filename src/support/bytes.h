#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessaline {

// An owned byte buffer: file contents, decompressed assets, response bodies.
using Bytes = std::vector<std::uint8_t>;

// Borrowed bytes, for functions that only read them. A Bytes converts implicitly; text goes
// through byte_view().
using ByteView = std::span<const std::uint8_t>;

// The bytes of `text`, valid as long as the text they view.
inline ByteView byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessaline
