// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface: downloads are hashed chunk by chunk as
// they arrive, archives and files in one call. Digests are 64 lower-case hexadecimal digits.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/bytes.h"
#include "support/files.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace tessaline {

// An incremental hasher. Not thread-safe: one thread at a time uses an instance; separate
// instances may be used on separate threads.
//
// OpenSSL failing to set up or run SHA-256 (out of memory, a broken installation) is not
// something input can cause: the process ends with a message on standard error.
// A moved-from hasher may only be assigned to or destroyed.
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

// The digest of `bytes` (use byte_view() for text).
std::string sha256_hex(ByteView bytes);

// The digest of the file at `path`, read in chunks, so a large file is never held whole.
// Missing and failed are told apart as in read_file; the text names no path.
[[nodiscard]] FileResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tessaline
