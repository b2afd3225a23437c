#include "frontend_cache/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tessaline::frontend_cache {

GzipStream::GzipStream(ByteView input) : input_(input), stream_(std::make_unique<z_stream_s>()) {
  // 16 + MAX_WBITS: a gzip wrapper and nothing else (no zlib header, no raw deflate).
  initialised_ = ::inflateInit2(stream_.get(), 16 + MAX_WBITS) == Z_OK;
}

GzipStream::~GzipStream() {
  if (initialised_) ::inflateEnd(stream_.get());
}

Result<std::size_t> GzipStream::end_of_member() const {
  if (trailing_) return Err("gzip data continues after its end (only one gzip member is read)");
  return 0;
}

Result<std::size_t> GzipStream::read(std::span<std::uint8_t> out) {
  if (!initialised_) return Err("cannot set up gzip decompression (out of memory)");
  if (out.empty()) return 0;
  if (ended_) return end_of_member();
  z_stream_s& z = *stream_;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
  while (true) {
    if (z.avail_in == 0 && fed_ < input_.size()) {
      // zlib counts input in 32 bits; larger inputs go in pieces.
      const std::size_t piece = std::min<std::size_t>(input_.size() - fed_, UINT_MAX);
      z.next_in = const_cast<Bytef*>(input_.data() + fed_);
      z.avail_in = static_cast<uInt>(piece);
      fed_ += piece;
    }
    const uInt before = z.avail_out;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      // A second member (or anything else) would be content this reader never looks at. It
      // matters only to a reader that wants more than this member held: one that stops at the
      // tar end marker never asks.
      trailing_ = z.avail_in != 0 || fed_ < input_.size();
      if (produced == 0) return end_of_member();
      return produced;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return Err(std::string("invalid gzip data: ") + (z.msg != nullptr ? z.msg : "corrupt stream"));
    }
    if (rc == Z_MEM_ERROR) return Err("gzip decompression ran out of memory");
    if (produced > 0) return produced;
    // Z_BUF_ERROR or Z_OK without output: only more input can help.
    if (z.avail_in == 0 && fed_ == input_.size() && z.avail_out == before) return Err("gzip data ends early");
  }
}

}  // namespace tessaline::frontend_cache
