// One gzip member, inflated as a stream out of bytes held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "support/bytes.h"
#include "support/result.h"

struct z_stream_s;  // zlib's z_stream, kept out of this header

namespace tessaline::frontend_cache {

// Not thread-safe: one thread uses an instance. The input must outlive it.
class GzipStream {
 public:
  explicit GzipStream(ByteView input);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Inflates into `out`: the number of bytes written there (at least one while `out` is not
  // empty), or 0 once the member has ended and its trailer (CRC-32 and length) checked out.
  // Errors: "invalid gzip data: <zlib's reason>", "gzip data ends early", and zlib's own
  // failure to set up. Input left after the member is an error ("gzip data continues after
  // its end (only one gzip member is read)") only when read is called again after the
  // member's last byte: a reader that has all it wants never sees it.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  ByteView input_;
  std::size_t fed_ = 0;  // input bytes handed to zlib so far
  std::unique_ptr<z_stream_s> stream_;
  bool initialised_ = false;  // inflateInit2 succeeded: inflateEnd is owed
  bool ended_ = false;
  bool trailing_ = false;  // bytes follow the member's trailer

  Result<std::size_t> end_of_member() const;
};

}  // namespace tessaline::frontend_cache
