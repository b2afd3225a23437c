// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: downloads are hashed chunk by chunk as
// they arrive, archives and files in one call. Digests are 64 lower-case hexadecimal digits.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/bytes.h"
#include "support/files.h"
#include "support/result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace tessaline {

// Loads libcrypto (opened at run time rather than linked; libcrypto.so.3 on Linux) on its first
// call; returns that call's outcome on every later one: "cannot initialise libcrypto: <the
// linker's text>" when the library is missing or lacks one of the functions used. Thread-safe.
// The hasher and sha256_hex() have no way to fail, so they end the process when the library
// cannot be loaded: code that must not end calls this first and hands its error on, as HTTP
// code does with http::initialize(). sha256_file() does so itself.
Result<void> initialize_sha256();

// An incremental hasher. Not thread-safe: one thread at a time uses an instance; separate
// instances may be used on separate threads.
//
// Made while libcrypto cannot be loaded (see initialize_sha256()), or with OpenSSL failing to
// set up or run SHA-256 once loaded (out of memory), it ends the process with a message on
// standard error. A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feeds more bytes; chunk boundaries do not change the digest.
  void update(ByteView bytes);
  // The digest of everything fed since construction or the last finish(), as lower-case hex.
  // The hasher starts over afterwards, ready for another message.
  std::string finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest of `bytes` (use byte_view() for text). Ends the process as the hasher does.
std::string sha256_hex(ByteView bytes);

// The digest of the file at `path`, read in chunks, so a large file is never held whole.
// Missing and failed are told apart as in read_file; the text names no path. Calls
// initialize_sha256() itself: its error comes back as a failure with that text.
[[nodiscard]] FileResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tessaline
