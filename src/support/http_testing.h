// For test binaries only: makes every HTTP client of the process trust the test certificate
// authority that the test server's certificates are signed by.
//
// Why this door and no other: the application checks certificates against the system's trust
// store and must offer no way around that at run time. Debian's libcurl reads no variable such
// as SSL_CERT_FILE, and a setting or a variable of our own would be exactly such a way around.
// So the override lives in this small library, tessaline_support_http_testing, which CMake
// defines only with the tests and which only test targets link; the shipped program contains no
// caller and no header of the support library declares the hook.
//
// The CA is added in place of libcurl's CA bundle file (the system's certificate folder, which
// this libcurl also reads, still counts), for every request started after the call.
// Thread-safe; a later call replaces the earlier CA.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace tessaline::http_testing {

// Trusts the PEM certificate(s) in `pem`. An empty text goes back to the system's trust alone.
void trust_ca_pem(std::string pem);

// Reads the PEM file at `path` now and trusts it; fails with the I/O error text when it
// cannot be read, or when it holds no PEM certificate.
Result<void> trust_ca_file(const std::filesystem::path& path);

}  // namespace tessaline::http_testing
