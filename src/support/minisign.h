// minisign public keys and signatures (Ed25519, through libsodium), as the release tooling
// writes them.
//
// Public key file, two lines:
//   untrusted comment: <text>
//   Base64("Ed" || key id (8 bytes) || Ed25519 public key (32 bytes))
// Signature file, four lines:
//   untrusted comment: <text>
//   Base64(algorithm (2 bytes) || key id (8 bytes) || Ed25519 signature (64 bytes))
//   trusted comment: <text>
//   Base64(Ed25519 signature of the signature bytes above followed by the trusted comment text)
// The algorithm "Ed" signs the file itself; "ED" signs the BLAKE2b-512 hash of the file.
//
// Base64 is the standard alphabet with padding, nothing else in it. Lines end with "\n" (a "\r"
// before it is allowed); the last line's ending is optional, and empty lines may follow it, but
// no other text. The untrusted comments are not looked at beyond their prefix: nothing vouches
// for them. The functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/bytes.h"
#include "support/result.h"

namespace tessaline {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  pure,       // "Ed": over the file
  prehashed,  // "ED": over the file's BLAKE2b-512 hash
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the text of its file.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The key from the Base64 text of its file (the form of the build setting).
Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64);

// The signature from the text of its file.
Result<MinisignSignature> parse_signature_file(std::string_view text);
// The signature from the Base64 text of its file (the form of the release document).
Result<MinisignSignature> parse_signature_base64(std::string_view base64);

// Succeeds when `signature` names the key id of `key`; the error names both ids. Checked before a
// download, so that a package signed by another key is not fetched at all.
Result<void> check_signer(const MinisignPublicKey& key, const MinisignSignature& signature);

// Succeeds when the global signature of `signature`, made by `key` (same key id), vouches for
// its signature bytes and its trusted comment: then the comment may be read (see
// trusted_comment.h), before the file it signs is fetched. Says nothing about that file; the
// error is verify()'s for the same fault.
Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Succeeds only when `signature` was made by `key` (same key id) over `message` and its global
// signature vouches for the signature and the trusted comment. The error says which check failed.
Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView message);

using Blake2b512 = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 hash that an "ED" signature signs, fed piece by piece, so that a package can
// be verified as it downloads without being held whole. One thread at a time uses an object;
// it may be moved, and a moved-from object may only be assigned to or destroyed.
class PrehashState {
 public:
  PrehashState();
  ~PrehashState();
  PrehashState(PrehashState&&) noexcept;
  PrehashState& operator=(PrehashState&&) noexcept;

  void update(ByteView bytes);
  // The hash of everything fed so far. Once only: the object is spent afterwards.
  Blake2b512 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify() for an "ED" signature whose file was hashed already (PrehashState over the whole
// file): the same checks and error texts. An "Ed" signature signs the file itself, so a hash
// cannot verify it: "the signature is over the whole file, not over its hash".
Result<void> verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const Blake2b512& hash);

// A key id as minisign shows it: 16 upper-case hexadecimal digits, read as a little-endian number.
std::string key_id_text(const KeyId& id);

}  // namespace tessaline
