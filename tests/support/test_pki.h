// Certificates for the tests' TLS servers, made at run time with OpenSSL: nothing secret is
// kept in the tree, and nothing expires between runs.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tessaline::testing {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// A server certificate and its key.
struct ServerIdentity {
  Certificate certificate;
  PrivateKey key;
};

struct TestPki {
  // The authority the tests' HTTP clients are told to trust, as PEM.
  std::string ca_pem;
  // For 127.0.0.1 and localhost (subject alternative names), signed by that authority.
  ServerIdentity localhost;
  // For other.invalid only, signed by that authority: right signer, wrong host.
  ServerIdentity other_host;
  // For 127.0.0.1 and localhost, signed by an authority that nobody trusts.
  ServerIdentity untrusted;
};

// Made on the first call (a few milliseconds of P-256 key generation), then the same for the
// whole process. Thread-safe. Throws std::runtime_error with OpenSSL's reason if it cannot be
// made, which fails the test that asked.
const TestPki& test_pki();

}  // namespace tessaline::testing
