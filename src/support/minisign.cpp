/*
 * Parses minisign public-key and signature texts into fixed-size fields and verifies them with
 * libsodium's Ed25519 and BLAKE2b. Parsing splits the text with lines(), checks each line's
 * prefix, and decodes Base64 to an exact byte count before copying fields out at fixed offsets.
 * The Base64-setting forms decode once more and hand the resulting text to the file parsers. Each
 * verification entry point first initialises libsodium, then compares key ids, then checks the
 * signature over the file or its hash, and finally the global signature over the signature bytes
 * and trusted comment. PrehashState holds a streaming BLAKE2b-512 state whose result
 * verify_prehashed takes in place of the file.
 */
#include "support/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tessaline {
namespace {

// The trusted prefix is stripped from the third signature line and kept out of the comment; the
// untrusted one is only checked for.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium picks its implementations once per process. It fails only when the system gives it
// no randomness, which verification does not need but which no input can cause either.
void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together, so
  // sodium_init() runs a single time per process.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("cannot initialise libsodium\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The first `count` lines of `text`, each without its "\n" and one "\r" before that; whatever
// follows them must be empty lines.
Result<std::vector<std::string_view>> lines(std::string_view text, std::size_t count, std::string_view what) {
  std::vector<std::string_view> out;
  // Each turn takes the text up to the next newline, and the piece after the last newline is
  // handled by the turn that ends the loop. With count 2, "a\nb\n" yields "a", "b" and an accepted
  // empty trailing piece, while "a\nb\nc" fails at "c".
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (out.size() < count) {
      out.push_back(line);
    } else if (!line.empty()) {
      return Err(std::string(what) + " has text after its " + std::to_string(count) + " lines");
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // With count 2, "a" or an empty text gives "has 1 line, not 2".
  if (out.size() < count) {
    return Err(std::string(what) + " has " + std::to_string(out.size()) + " line" + (out.size() == 1 ? "" : "s") +
               ", not " + std::to_string(count));
  }
  return out;
}

// '=' is admitted anywhere here; where padding may stand is left to the decoder.
bool base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Canonical, padded, standard Base64 with nothing else in it.
Result<Bytes> base64_decode(std::string_view text, std::string_view what) {
  // libsodium 1.0.18 reads every byte from 0x80 up as '/', so a text with such bytes would
  // decode as if it were another; the alphabet is checked here first.
  if (!std::all_of(text.begin(), text.end(), base64_alphabet)) return Err(std::string(what) + " is not valid Base64");
  // Base64 never decodes to more than three quarters of its length.
  Bytes bytes(text.size() / 4 * 3 + 3);
  // The buffer is sized by the bound above: a 56-character public key line gets 45 bytes and
  // decodes to 42.
  std::size_t length = 0;
  // No characters are ignored and no end pointer is taken, so the whole text must decode or the
  // call fails.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Err(std::string(what) + " is not valid Base64");
  }
  // Shrinks the buffer to the bytes actually decoded.
  bytes.resize(length);
  return bytes;
}

// Exactly `size` bytes.
Result<Bytes> base64_exact(std::string_view text, std::size_t size, std::string_view what) {
  auto bytes = base64_decode(text, what);
  if (!bytes) return bytes;
  // The sizes asked for are 42 for a key, 74 for a signature and 64 for a global signature; this
  // check is what keeps the later fixed-offset copies in range.
  if (bytes->size() != size) {
    return Err(std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, not " + std::to_string(size));
  }
  return bytes;
}

// The decoded bytes are read as the text of a whole key or signature file.
Result<std::string> base64_text(std::string_view text, std::string_view what) {
  auto bytes = base64_decode(text, what);
  if (!bytes) return Err(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// Only the prefix is checked; the rest of the line is ignored.
Result<void> untrusted_comment(std::string_view line, std::string_view what) {
  if (!line.starts_with(kUntrusted)) return Err(std::string(what) + " does not start with \"untrusted comment: \"");
  return {};
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& bytes, std::size_t offset) {
  // Precondition: offset + N is at most bytes.size(); nothing is checked here.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

bool verifies(const std::array<std::uint8_t, 64>& signature, ByteView message,
              const std::array<std::uint8_t, 32>& key) {
  static const std::uint8_t kNothing = 0;
  // An empty view may have a null data(), so a static byte stands in; with length 0 it is never
  // read.
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  return crypto_sign_verify_detached(signature.data(), data, message.size(), key.data()) == 0;
}

}  // namespace

// Decoded layout: bytes 0–1 "Ed", 2–9 key id, 10–41 Ed25519 key.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  auto parts = lines(text, 2, "the public key file");
  if (!parts) return Err(parts.error());
  if (auto comment = untrusted_comment((*parts)[0], "the public key file"); !comment) return Err(comment.error());
  auto bytes = base64_exact((*parts)[1], 42, "the public key");
  if (!bytes) return Err(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Err("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

// Wraps the file parser; a Base64 fault is reported against the setting, any later one against the
// file.
Result<MinisignPublicKey> parse_public_key_base64(std::string_view base64) {
  auto text = base64_text(base64, "the public key setting");
  if (!text) return Err(text.error());
  return parse_public_key_file(*text);
}

// Decoded second line: bytes 0–1 algorithm, 2–9 key id, 10–73 signature.
Result<MinisignSignature> parse_signature_file(std::string_view text) {
  auto parts = lines(text, 4, "the signature file");
  if (!parts) return Err(parts.error());
  if (auto comment = untrusted_comment((*parts)[0], "the signature file"); !comment) return Err(comment.error());
  auto bytes = base64_exact((*parts)[1], 74, "the signature");
  if (!bytes) return Err(bytes.error());
  MinisignSignature signature;
  // The two algorithm bytes are compared as text; the case of the second letter picks pure or
  // prehashed.
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  if (algorithm == "Ed") {
    signature.algorithm = SignatureAlgorithm::pure;
  } else if (algorithm == "ED") {
    signature.algorithm = SignatureAlgorithm::prehashed;
  } else {
    return Err("the signature's algorithm is neither \"Ed\" nor \"ED\"");
  }
  copy_into(signature.key_id, *bytes, 2);
  copy_into(signature.signature, *bytes, 10);
  if (!(*parts)[2].starts_with(kTrusted)) return Err("the signature file's third line is not a trusted comment");
  // Everything after the prefix is kept, including leading spaces; a trailing "\r" was already
  // removed by lines().
  signature.trusted_comment = std::string((*parts)[2].substr(kTrusted.size()));
  auto global = base64_exact((*parts)[3], 64, "the global signature");
  if (!global) return Err(global.error());
  // The 64-byte global signature fills the array from offset 0.
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

Result<MinisignSignature> parse_signature_base64(std::string_view base64) {
  auto text = base64_text(base64, "the signature");
  if (!text) return Err(text.error());
  return parse_signature_file(*text);
}

// Compares key ids only, with no cryptography, so it works before libsodium is set up.
Result<void> check_signer(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id == key.key_id) return {};
  return Err("the signature is by key " + key_id_text(signature.key_id) + ", not by the trusted key " +
             key_id_text(key.key_id));
}

namespace {

// The checks both forms of verify() end with: the signature over `signed_message` (the file
// or its hash), then the global signature over the signature and the trusted comment.
Result<void> verify_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The message of the global signature is the 64 signature bytes followed by the comment text, so
  // a 10-character comment gives 74 bytes.
  Bytes signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verifies(signature.global_signature, signed_part, key.key)) {
    return Err("the signature's trusted comment does not verify");
  }
  return {};
}

Result<void> verify_signed(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView signed_message) {
  // The file signature is checked first; when it fails the global signature is not looked at.
  if (!verifies(signature.signature, signed_message, key.key)) return Err("the signature does not match the file");
  return verify_global(key, signature);
}

}  // namespace

// Skips the file signature, so only the key id and global signature are checked.
Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  ensure_sodium();
  if (auto signer = check_signer(key, signature); !signer) return signer;
  return verify_global(key, signature);
}

// Ties the hash array to libsodium's largest BLAKE2b output, 64 bytes.
static_assert(std::tuple_size_v<Blake2b512> == crypto_generichash_BYTES_MAX);

// Keeps the libsodium state type out of the header.
struct PrehashState::State {
  crypto_generichash_state hash;
};

PrehashState::PrehashState() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed with a 64-byte output, matching the one-shot hash verify() computes for "ED"
  // signatures.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
PrehashState::~PrehashState() = default;
PrehashState::PrehashState(PrehashState&&) noexcept = default;
PrehashState& PrehashState::operator=(PrehashState&&) noexcept = default;

void PrehashState::update(ByteView bytes) {
  // Empty pieces are skipped, so no possibly null pointer reaches libsodium.
  if (!bytes.empty()) crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

Blake2b512 PrehashState::finish() {
  Blake2b512 hash{};
  // Writes the final hash; the state is not reset, which is why the object is spent afterwards.
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return hash;
}

Result<void> verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const Blake2b512& hash) {
  ensure_sodium();
  if (auto signer = check_signer(key, signature); !signer) return signer;
  // The key id is checked before the algorithm, so a foreign key is reported first.
  if (signature.algorithm != SignatureAlgorithm::prehashed) {
    return Err("the signature is over the whole file, not over its hash");
  }
  return verify_signed(key, signature, hash);
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView message) {
  ensure_sodium();
  if (auto signer = check_signer(key, signature); !signer) return signer;
  // A prehashed signature signs the unkeyed BLAKE2b-512 of the whole message, computed here in one
  // call.
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    static const std::uint8_t kNothing = 0;
    Blake2b512 hash{};
    crypto_generichash(hash.data(), hash.size(), message.empty() ? &kNothing : message.data(), message.size(), nullptr,
                       0);
    return verify_signed(key, signature, hash);
  }
  return verify_signed(key, signature, message);
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  char digits[3];
  // Walks the bytes last to first: {0x34, 0x12, 0, 0, 0, 0, 0, 0} prints "0000000000001234".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    // Three bytes hold two hex digits and the terminator.
    std::snprintf(digits, sizeof digits, "%02X", *it);
    out += digits;
  }
  return out;
}

}  // namespace tessaline
