/*
 * Reads the daemon's pairing with the application's own config reader and decides whether a
 * non-blank token can be found, either in a named file or through the caller's credential lookup.
 * Token bytes are only tested for blankness and then overwritten, so the outcome and its detail
 * never carry any part of them.
 */
#include "pairing.h"

#include "support/files.h"
#include "support/utf8.h"

namespace tessaline::agentd {
namespace {

// agentd.json holds two short texts; anything near this size is not it.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// Overwrites a copy of the secret before its memory goes back to the allocator.
void wipe(std::string& secret) {
  // Writes go through a volatile pointer so they are not dropped as dead stores just before the
  // string is cleared.
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

}  // namespace

Result<Pairing> read_pairing(const std::filesystem::path& path) {
  auto pairing = daemon_manager::read_agentd_config(path, kMaxConfigBytes);
  if (!pairing) return Err(path.string() + ": " + pairing.error());
  return pairing;
}

TokenOutcome find_token(const Pairing& pairing, const char* token_file_env, const SecretLookup& lookup) {
  const std::string_view file_value =
      token_file_env != nullptr ? utf8::trim_white_space(token_file_env) : std::string_view();
  // A variable holding only white space counts as unset and falls through to the credential store.
  if (!file_value.empty()) {
    const std::string file(file_value);
    auto token = read_file_text(file, kMaxTokenBytes);
    if (!token) return {false, "token file " + file + ": " + token.error().text()};
    const bool present = !blank(*token);
    wipe(*token);
    if (!present) return {false, "token file " + file + " is empty"};
    return {true, ""};
  }
  auto secret = lookup(pairing.daemon_id);
  // An error means the store could not be asked; an empty optional means it answered with no item.
  if (!secret) return {false, "credential store: " + secret.error()};
  if (!*secret) return {false, "no credential store item for account " + pairing.daemon_id};
  const bool present = !blank(**secret);
  wipe(**secret);
  if (!present) return {false, "the credential store item for account " + pairing.daemon_id + " is empty"};
  return {true, ""};
}

}  // namespace tessaline::agentd
