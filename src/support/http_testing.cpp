/*
 * Test-only hooks that hand CA certificate text to the HTTP client's extra-CA setter, either as
 * given or after reading it from a file and checking that it holds a PEM certificate marker.
 */
#include "support/http_testing.h"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace tessaline::http::detail {
void set_extra_ca_pem(std::string pem);  // defined in http_client.cpp
}  // namespace tessaline::http::detail

namespace tessaline::http_testing {

void trust_ca_pem(std::string pem) { http::detail::set_extra_ca_pem(std::move(pem)); }

Result<void> trust_ca_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(path.string() + ": " + os_error_text(errno));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the marker is looked for; the whole file, including any other text around the
  // certificate, is passed on.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Err(path.string() + ": no PEM certificate");
  }
  trust_ca_pem(std::move(pem));
  return {};
}

}  // namespace tessaline::http_testing
