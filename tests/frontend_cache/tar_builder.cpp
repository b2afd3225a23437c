/*
 * Builds tar archives in memory for tests, one 512-byte header block per entry followed by its
 * data padded to a whole block, in ustar or GNU form. Entries can carry deliberate faults: a wrong
 * checksum, a header size that differs from the data, base-256 sizes or other magic. Calls chain
 * on the builder; `end` appends the two zero blocks that close an archive, and `gz` wraps the
 * result in gzip.
 */
#include "tar_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessaline::testing {
namespace {

constexpr std::size_t kBlock = 512;

// The block starts as all NULs, so shorter text leaves the rest of its field NUL-filled.
void put_text(std::string& block, std::size_t offset, std::size_t length, std::string_view text) {
  if (text.size() > length) throw std::invalid_argument("tar field too long: " + std::string(text));
  std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Octal with leading zeros, `length - 1` digits and a NUL.
void put_octal(std::string& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  // Fills digits from the right, three bits at a time; any value still nonzero afterwards did not
  // fit. For example, length 8 and mode 0755 give "0000755" and a NUL.
  std::string digits(length - 1, '0');
  for (std::size_t i = digits.size(); i-- > 0 && value > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  if (value != 0) throw std::invalid_argument("value does not fit its octal field");
  put_text(block, offset, length, digits);
  block[offset + length - 1] = '\0';
}

// The 0x80 first byte marks a binary size, and the other bytes hold the value big-endian.
void put_base256(std::string& block, std::size_t offset, std::size_t length, std::uint64_t value) {
  for (std::size_t i = length; i-- > 1; value >>= 8) block[offset + i] = static_cast<char>(value & 0xff);
  block[offset] = static_cast<char>(0x80);
}

// The outer modulo appends nothing when the size is already a multiple of 512; a size of 700 gets
// 324 NULs.
void pad(std::string& tar) { tar.append((kBlock - tar.size() % kBlock) % kBlock, '\0'); }

}  // namespace

TarBuilder& TarBuilder::entry(const TarEntry& e) {
  std::string block(kBlock, '\0');
  put_text(block, 0, 100, e.name);
  put_octal(block, 100, 8, e.mode);
  put_octal(block, 108, 8, 1000);
  put_octal(block, 116, 8, 1000);
  // `header_size` lets the header claim a size other than the data's, while all of the data is
  // still written.
  const std::uint64_t size = e.header_size.value_or(e.data.size());
  if (e.base256_size) {
    put_base256(block, 124, 12, size);
  } else {
    put_octal(block, 124, 12, size);
  }
  put_octal(block, 136, 12, static_cast<std::uint64_t>(e.mtime));
  block[156] = e.type;
  if (e.gnu) {
    put_text(block, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    put_text(block, 257, 8, std::string_view("ustar\0" "00", 8));
    put_text(block, 345, 155, e.prefix);
  }
  // Applied after the standard magic, so it replaces it.
  if (!e.magic.empty()) put_text(block, 257, 8, e.magic);
  put_text(block, 265, 32, "user");
  put_text(block, 297, 32, "user");
  // The checksum is summed with its own field read as eight spaces.
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  if (e.bad_checksum) sum += 1;
  put_octal(block, 148, 7, sum);  // six digits, NUL, and the space left in place
  tar_ += block;
  tar_ += e.data;
  pad(tar_);
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string data, std::uint32_t mode) {
  return entry({.name = std::move(name), .type = '0', .data = std::move(data), .mode = mode});
}

TarBuilder& TarBuilder::dir(std::string name) { return entry({.name = std::move(name), .type = '5', .mode = 0755}); }

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string data;
  for (const auto& [key, value] : records) data += pax_record(key, value);
  return entry({.name = "PaxHeaders/entry", .type = type, .data = data});
}

TarBuilder& TarBuilder::gnu_long(char type, std::string_view name) {
  std::string data(name);
  data += '\0';
  return entry({.name = "././@LongLink", .type = type, .data = data, .mode = 0, .gnu = true});
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  tar_ += bytes;
  return *this;
}

TarBuilder& TarBuilder::end() {
  tar_.append(2 * kBlock, '\0');
  return *this;
}

Bytes TarBuilder::gz() const { return gzip(tar_); }

Bytes gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // `deflateBound` sizes the output so that a single Z_FINISH call can finish the stream.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  return out;
}

std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length prefix counts its own digits. For key "path" and value "a", the body is 8 bytes, so
  // the length is 9 and the record is "9 path=a\n".
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace tessaline::testing
