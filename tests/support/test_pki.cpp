/*
 * Builds the process-wide set of test certificates with OpenSSL: fresh P-256 keys, two self-signed
 * authorities and three server certificates, two of them signed by the trusted authority and one
 * by the other. make_pki drives the work, and make_certificate writes each X.509 version 3
 * certificate and its extensions. pem_of keeps the trusted authority's certificate as text. Every
 * OpenSSL failure goes through fail, which throws with the queued reason, and test_pki caches the
 * result for the whole process.
 */
#include "test_pki.h"

#include <atomic>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tessaline::testing {
namespace {

struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// ERR_get_error pops the earliest error in this thread's OpenSSL queue; with none queued, the
// default text stays.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "no OpenSSL reason";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error("test certificates: " + what + ": " + reason);
}

// For OpenSSL calls that return 1 on success; 0 and negative values both count as failure.
void check(int ok, const std::string& what) {
  if (ok != 1) fail(what);
}

PrivateKey new_key() {
  PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  if (!extension) fail(std::string("extension ") + value);
  check(X509_add_ext(certificate, extension.get(), -1), std::string("adding extension ") + value);
}

// Non-owning pointers to the signing authority's certificate and key, which must outlive each
// make_certificate call that uses them.
struct Issuer {
  X509* certificate;
  EVP_PKEY* key;
};

// A certificate for `key`, valid from an hour ago for a day. Without an issuer it is a
// self-signed authority; with one, a server certificate for the names in `alt_names`.
Certificate make_certificate(const std::string& common_name, EVP_PKEY* key, const Issuer* issuer,
                             const char* alt_names) {
  // Shared across calls and threads, so every certificate of the process gets a distinct serial:
  // 1, 2, 3 and so on.
  static std::atomic<long> serial{1};
  Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial++), "serial");
  // Starting an hour back leaves room for clock differences between this process and whatever
  // checks the dates.
  if (X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr) fail("notBefore");
  if (X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) == nullptr) fail("notAfter");
  check(X509_set_pubkey(x, key), "public key");
  X509_NAME* subject = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
        "subject");
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->certificate) : subject), "issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer certificate lets "keyid:always" copy the authority's subject key identifier, which
  // is why every authority gets a "hash" identifier first; a self-signed authority is its own
  // issuer.
  X509V3_set_ctx(&context, issuer ? issuer->certificate : x, x, nullptr, nullptr, 0);
  add_extension(x, &context, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(x, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, &context, NID_authority_key_identifier, "keyid:always");
    add_extension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &context, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &context, NID_ext_key_usage, "serverAuth");
    add_extension(x, &context, NID_subject_alt_name, alt_names);
  }
  // A server certificate is signed with its authority's key, an authority with its own.
  if (X509_sign(x, issuer ? issuer->key : key, EVP_sha256()) <= 0) fail("signing " + common_name);
  return certificate;
}

std::string pem_of(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(PEM_write_bio_X509(bio.get(), certificate), "PEM encoding");
  char* data = nullptr;
  // A memory BIO's data is not NUL-terminated, so the length comes from BIO_get_mem_data.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

ServerIdentity make_server(const std::string& common_name, const Issuer& issuer, const char* alt_names) {
  PrivateKey key = new_key();
  Certificate certificate = make_certificate(common_name, key.get(), &issuer, alt_names);
  return ServerIdentity{std::move(certificate), std::move(key)};
}

TestPki make_pki() {
  constexpr const char* local_names = "IP:127.0.0.1,DNS:localhost";
  PrivateKey ca_key = new_key();
  Certificate ca = make_certificate("Tessaline Test CA", ca_key.get(), nullptr, nullptr);
  PrivateKey stranger_key = new_key();
  Certificate stranger = make_certificate("Untrusted Test CA", stranger_key.get(), nullptr, nullptr);
  // The authority certificates and keys are freed when make_pki returns. By then the server
  // certificates are already signed, and only the trusted authority's PEM is kept.
  const Issuer trusted{ca.get(), ca_key.get()};
  const Issuer untrusted{stranger.get(), stranger_key.get()};
  return TestPki{
      .ca_pem = pem_of(ca.get()),
      .localhost = make_server("localhost", trusted, local_names),
      .other_host = make_server("other.invalid", trusted, "DNS:other.invalid"),
      .untrusted = make_server("localhost", untrusted, local_names),
  };
}

}  // namespace

const TestPki& test_pki() {
  // A function-local static is built once, even under concurrent first calls; if make_pki throws,
  // the next call tries again.
  static const TestPki pki = make_pki();
  return pki;
}

}  // namespace tessaline::testing
