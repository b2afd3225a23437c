#include "support/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "support/shared_library.h"

#if OPENSSL_VERSION_MAJOR != 3
#error "the soname below is OpenSSL 3's"
#endif

namespace tessaline {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;

[[noreturn]] void openssl_failed(const std::string& step) {
  std::fprintf(stderr, "SHA-256: OpenSSL %s failed\n", step.c_str());
  std::abort();
}

// libcrypto, opened by the first hasher rather than at start (see shared_library.h): only
// downloads and installs hash, always on workers.
struct Crypto {
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
};

Crypto load_crypto() {
  auto library = SharedLibrary::open("libcrypto.so.3");
  if (!library) openssl_failed("loading (" + library.error() + ")");
  Crypto api{};
  std::string failure;
  library->bind(api.md_ctx_new, "EVP_MD_CTX_new", failure);
  library->bind(api.md_ctx_free, "EVP_MD_CTX_free", failure);
  library->bind(api.sha256, "EVP_sha256", failure);
  library->bind(api.digest_init, "EVP_DigestInit_ex", failure);
  library->bind(api.digest_update, "EVP_DigestUpdate", failure);
  library->bind(api.digest_final, "EVP_DigestFinal_ex", failure);
  if (!failure.empty()) openssl_failed("loading (" + failure + ")");
  return api;
}

const Crypto& crypto() {
  static const Crypto api = load_crypto();
  return api;
}

void start(EVP_MD_CTX* ctx) {
  if (crypto().digest_init(ctx, crypto().sha256(), nullptr) != 1) openssl_failed("EVP_DigestInit_ex");
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { crypto().md_ctx_free(ctx); }

Sha256::Sha256() : ctx_(crypto().md_ctx_new()) {
  if (!ctx_) openssl_failed("EVP_MD_CTX_new");
  start(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (bytes.empty()) return;
  if (crypto().digest_update(ctx_.get(), bytes.data(), bytes.size()) != 1) openssl_failed("EVP_DigestUpdate");
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto().digest_final(ctx_.get(), digest, &length) != 1) openssl_failed("EVP_DigestFinal_ex");
  start(ctx_.get());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::string sha256_hex(ByteView bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

FileResult<std::string> sha256_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(FileError::from_errno(errno));
  Sha256 hasher;
  Bytes buffer(kFileChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      return hasher.finish();
    } else if (errno != EINTR) {
      return tl::unexpected(FileError::from_errno(errno));
    }
  }
}

}  // namespace tessaline
