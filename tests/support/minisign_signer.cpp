/*
 * Builds minisign key and signature files from a libsodium Ed25519 key pair made afresh by each
 * TestSigner. The constructor starts libsodium, draws a random key id and a key pair.
 * public_key_file and signature_file lay out the binary lines (two algorithm bytes, the 8-byte key
 * id, then key or signature bytes) and Base64 them. signature_file signs either the message or its
 * 64-byte BLAKE2b hash, then signs the signature bytes plus the trusted comment for the fourth
 * line.
 */
#include "minisign_signer.h"

#include <sodium.h>

#include <stdexcept>

namespace tessaline::testing {
namespace {

std::array<std::uint8_t, 64> sign(ByteView message, const std::array<std::uint8_t, 64>& secret_key) {
  std::array<std::uint8_t, 64> signature{};
  // Writes the 64-byte detached Ed25519 signature; the length output is not needed, so it gets
  // nullptr.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

void initialise() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

std::string base64(ByteView bytes) {
  // The encoded length counts a terminating NUL: 42 bytes give 57 here, 56 characters after the
  // resize below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string trusted_comment(std::string_view file, std::string_view version, std::uint64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file) + "\tversion:" + std::string(version);
}

TestSigner::TestSigner() {
  initialise();
  // The key id is random and not derived from the key, so two signers almost never share one.
  randombytes_buf(key_id_.data(), key_id_.size());
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

// Delegation makes a fresh key pair and random id first; only the id is then replaced, so the keys
// do not match those of the signer the id came from.
TestSigner::TestSigner(const KeyId& id) : TestSigner() { key_id_ = id; }

std::string TestSigner::public_key_file() const {
  // Two algorithm bytes, the 8-byte id and the 32-byte key make the 42 bytes a minisign public key
  // holds.
  Bytes line{'E', 'd'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), public_key_.begin(), public_key_.end());
  return "untrusted comment: minisign public key " + key_id_text(key_id_) + "\n" + base64(line) + "\n";
}

std::string TestSigner::signature_file(ByteView message, const Options& options) const {
  const bool prehashed = options.algorithm == SignatureAlgorithm::prehashed;
  std::array<std::uint8_t, 64> hash{};
  // A 64-byte generichash (BLAKE2b) of the whole message is what an "ED" signature signs in place
  // of the message.
  if (prehashed) crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
  const auto signature = sign(prehashed ? ByteView(hash) : message, secret_key_);

  // "ED" marks a signature over the hash, "Ed" one over the message itself; with the id and
  // signature the line holds 74 bytes.
  Bytes line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // The second signature covers the first signature's 64 bytes followed by the trusted comment
  // text, not the algorithm bytes or the key id.
  Bytes global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  const auto global = sign(global_input, secret_key_);
  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + base64(global) + "\n";
}

}  // namespace tessaline::testing
