// Tar archives written by the tests themselves, header by header, so that a test can make
// exactly the hostile archive it needs: any type flag, pax and GNU header records, sizes that
// lie, bad checksums, truncation anywhere. gzip() wraps the result in one gzip member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace tessaline::testing {

// One header block and its data.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  std::uint32_t mode = 0644;
  std::int64_t mtime = 1'700'000'000;
  std::string prefix;                       // POSIX ustar only
  std::optional<std::uint64_t> header_size;  // written instead of data.size()
  bool gnu = false;                          // "ustar  \0" magic instead of "ustar\0" "00"
  bool base256_size = false;                 // the size field in GNU base-256
  bool bad_checksum = false;
  std::string magic;                         // 8 bytes written instead of the format's magic
};

class TarBuilder {
 public:
  TarBuilder& entry(const TarEntry& entry);
  TarBuilder& file(std::string name, std::string data, std::uint32_t mode = 0644);
  TarBuilder& dir(std::string name);
  // A pax extended header ('x', or 'g' for a global one) with these records.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A GNU long name ('L') or long link name ('K'), NUL-terminated as GNU tar writes it.
  TarBuilder& gnu_long(char type, std::string_view name);
  TarBuilder& raw(std::string_view bytes);
  // The end-of-archive marker: two zero blocks.
  TarBuilder& end();

  const std::string& tar() const { return tar_; }
  Bytes gz() const;

 private:
  std::string tar_;
};

// `data` as one gzip member (zlib, level 6).
Bytes gzip(std::string_view data);

// The pax record "<length> key=value\n" with its self-counting length.
std::string pax_record(std::string_view key, std::string_view value);

}  // namespace tessaline::testing
