// Self-checking file versions for the crash test of atomic_replace: a header line naming the
// version's sequence number, total size and filler byte, then the filler up to that size. A
// torn file (old head with new tail, a short file, a mix of two versions) fails the check.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/result.h"

namespace tessaline::testing {

inline std::string whole_version(std::uint64_t seq, std::size_t size, std::uint8_t filler) {
  char header[80];
  const int n = std::snprintf(header, sizeof header, "seq=%" PRIu64 " size=%zu byte=%02x\n", seq, size,
                              static_cast<unsigned>(filler));
  std::string out(header, static_cast<std::size_t>(n));
  if (out.size() < size) out.append(size - out.size(), static_cast<char>(filler));
  return out;
}

// The sequence number of `content` when it is one whole version; otherwise what is wrong.
inline Result<std::uint64_t> check_whole_version(const std::string& content) {
  std::uint64_t seq = 0;
  std::size_t size = 0;
  unsigned filler = 0;
  int header_length = 0;
  if (std::sscanf(content.c_str(), "seq=%" SCNu64 " size=%zu byte=%02x\n%n", &seq, &size, &filler, &header_length) != 3 ||
      header_length == 0) {
    return Err("no version header in " + std::to_string(content.size()) + " bytes");
  }
  if (content != whole_version(seq, size, static_cast<std::uint8_t>(filler))) {
    return Err("version " + std::to_string(seq) + " says " + std::to_string(size) + " bytes but the file has " +
               std::to_string(content.size()) + " or other filler");
  }
  return seq;
}

}  // namespace tessaline::testing
