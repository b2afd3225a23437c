// A minisign signer for the tests of signed files (application packages, dashboard manifests): a
// key pair made afresh for each test process (no private key lives in the tree), and key and
// signature files in the format the release tooling writes, Base64 forms and the trusted
// comment's fields included.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/bytes.h"
#include "support/minisign.h"

namespace tessaline::testing {

// Standard, padded Base64.
std::string base64(ByteView bytes);
inline std::string base64(std::string_view text) { return base64(byte_view(text)); }

// The trusted comment the release tooling writes into a signature (see
// support/trusted_comment.h): "timestamp:<n>\tfile:<file>\tversion:<version>".
// The parts are taken as given, so that a test can write a malformed one too.
std::string trusted_comment(std::string_view file, std::string_view version, std::uint64_t timestamp = 1700000000);

class TestSigner {
 public:
  // A new key pair with a random key id.
  TestSigner();
  // A new key pair that claims the key id `id` (a forger's key under a trusted id).
  explicit TestSigner(const KeyId& id);

  const KeyId& key_id() const { return key_id_; }
  // "untrusted comment: minisign public key <ID>\n<Base64 line>\n"
  std::string public_key_file() const;
  // The form of the build setting.
  std::string public_key_base64() const { return base64(public_key_file()); }

  struct Options {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    std::string trusted_comment = testing::trusted_comment("tessaline-0.127.0", "0.127.0");
  };
  // The four-line signature file of `message`.
  std::string signature_file(ByteView message, const Options& options) const;
  std::string signature_file(ByteView message) const { return signature_file(message, Options{}); }
  // The form the release document carries.
  std::string signature_base64(ByteView message, const Options& options) const {
    return base64(signature_file(message, options));
  }
  std::string signature_base64(ByteView message) const { return signature_base64(message, Options{}); }

 private:
  KeyId key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace tessaline::testing
