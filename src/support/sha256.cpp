/*
 * Loads libcrypto once, on the first call that needs it, and keeps six of its EVP functions in a
 * table held by a function-local static. initialize_sha256() reports a failed load as an error,
 * while crypto() ends the process on one, so the Sha256 constructor, update() and finish() never
 * return a failure. Each Sha256 owns one EVP context and restarts it after every digest.
 * sha256_file() checks the load first, then feeds the file to a hasher one chunk at a time.
 */
#include "support/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "platform/os/dynamic_library.h"
#include "support/shared_library.h"

namespace tessaline {

namespace detail {
// Tests only, before anything in the process hashes: the name to open libcrypto by, so that a
// missing or unsuitable library can be shown to come back as an error. Declared in no header;
// the shipped program has no caller.
void set_libcrypto_name_for_testing(std::string name);
}  // namespace detail

namespace {

// Each read asks for 64 KiB, and the one buffer is reused for every chunk of the file.
constexpr std::size_t kFileChunk = 64 * 1024;

[[noreturn]] void openssl_failed(const std::string& step) {
  std::fprintf(stderr, "SHA-256: OpenSSL %s failed\n", step.c_str());
  std::abort();
}

// Empty unless set_libcrypto_name_for_testing() ran. load_crypto() reads it only on the first
// load, so a name set later has no effect.
std::string& libcrypto_name_override() {
  static std::string name;
  return name;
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

// Every bind runs even after one fails, but only the first missing symbol's text is kept, and any
// failure discards the whole table. The handle is never closed, so the addresses stay valid after
// `library` goes out of scope.
Result<Crypto> load_crypto() {
  const std::string& override_name = libcrypto_name_override();
  auto library = SharedLibrary::open(override_name.empty() ? platform::os::libcrypto_name() : override_name);
  if (!library) return Err(library.error());
  Crypto api{};
  std::string failure;
  library->bind(api.md_ctx_new, "EVP_MD_CTX_new", failure);
  library->bind(api.md_ctx_free, "EVP_MD_CTX_free", failure);
  library->bind(api.sha256, "EVP_sha256", failure);
  library->bind(api.digest_init, "EVP_DigestInit_ex", failure);
  library->bind(api.digest_update, "EVP_DigestUpdate", failure);
  library->bind(api.digest_final, "EVP_DigestFinal_ex", failure);
  if (!failure.empty()) return Err(failure);
  return api;
}

const Result<Crypto>& loaded_crypto() {
  // Initialising a function-local static runs once and is thread-safe, so every later caller gets
  // the first outcome unchanged, whether success or error.
  static const Result<Crypto> loaded = load_crypto();
  return loaded;
}

// libcrypto's functions, for the calls that cannot fail (see sha256.h).
const Crypto& crypto() {
  const Result<Crypto>& loaded = loaded_crypto();
  if (!loaded) openssl_failed("use although libcrypto could not be loaded (" + loaded.error() + ")");
  return *loaded;
}

// Called at construction and again after each finish(), so the context is always ready for
// update().
void start(EVP_MD_CTX* ctx) {
  if (crypto().digest_init(ctx, crypto().sha256(), nullptr) != 1) openssl_failed("EVP_DigestInit_ex");
}

}  // namespace

namespace detail {
void set_libcrypto_name_for_testing(std::string name) { libcrypto_name_override() = std::move(name); }
}  // namespace detail

Result<void> initialize_sha256() {
  const Result<Crypto>& loaded = loaded_crypto();
  if (!loaded) return Err("cannot initialise libcrypto: " + loaded.error());
  return {};
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { crypto().md_ctx_free(ctx); }

Sha256::Sha256() : ctx_(crypto().md_ctx_new()) {
  if (!ctx_) openssl_failed("EVP_MD_CTX_new");
  start(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  // Empty input leaves the digest unchanged, so OpenSSL is not called for it.
  if (bytes.empty()) return;
  if (crypto().digest_update(ctx_.get(), bytes.data(), bytes.size()) != 1) openssl_failed("EVP_DigestUpdate");
}

std::string Sha256::finish() {
  // SHA-256 yields 32 bytes, and EVP_MAX_MD_SIZE bounds any digest. Each byte becomes two hex
  // digits, high nibble first, so 0xa5 gives "a5" and the whole result is 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto().digest_final(ctx_.get(), digest, &length) != 1) openssl_failed("EVP_DigestFinal_ex");
  // Without this restart a second update() would hit a finalised context.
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
  // Checked before the file is opened, so a missing libcrypto comes back as a failed FileError
  // instead of ending the process in the Sha256 constructor.
  if (auto ready = initialize_sha256(); !ready) {
    return tl::unexpected(FileError(FileError::Kind::failed, std::move(ready.error())));
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(FileError::from_errno(errno));
  Sha256 hasher;
  Bytes buffer(kFileChunk);
  // A read interrupted by a signal is retried, end of file yields the digest, and any other error
  // returns errno's kind. UniqueFd closes the descriptor on every path.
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
