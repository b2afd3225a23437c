/*
 * Looks up the daemon's token in the Secret Service with libsecret's synchronous call, matching
 * items by their "service" and "account" attributes only. It returns libsecret's error message, an
 * empty optional when no item matches, or the secret copied into a std::string.
 */
#include "secret_lookup.h"

#include <libsecret/secret.h>

namespace tessaline::agentd {
namespace {

const SecretSchema* token_schema() {
  // Static, so the returned pointer stays valid across calls.
  static const SecretSchema schema = {
      "com.tessaline.agentd.token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

}  // namespace

Result<std::optional<std::string>> lookup_token(std::string_view account) {
  const std::string service(kTokenService);
  const std::string account_text(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account_text.c_str(), nullptr);
  if (error != nullptr) {
    std::string text = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    // If a secret comes back together with an error, it is freed and the error is reported.
    if (secret != nullptr) secret_password_free(secret);
    return Err(std::move(text));
  }
  if (secret == nullptr) return std::optional<std::string>();
  std::optional<std::string> out(secret);
  secret_password_free(secret);  // wipes the copy libsecret made
  return out;
}

}  // namespace tessaline::agentd
