// What the daemon needs to talk to its backend: the pairing written by the application
// (agentd.json: daemon id and backend URL) and the token that proves it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_manager/agentd_config.h"
#include "support/result.h"

namespace tessaline::agentd {

// agentd.json as the application writes it (its own reader, so the two never disagree).
using Pairing = daemon_manager::AgentdConfig;

// Reads agentd.json at `path`. The error names the file: "<path>: <why>".
Result<Pairing> read_pairing(const std::filesystem::path& path);

// Where the token is read from: the file named by TESSALINE_AGENTD_TOKEN_FILE when that
// variable is non-blank after trimming, else the credential store.
struct TokenOutcome {
  bool present = false;
  std::string detail;  // why it is missing; never any part of the token
};

// `token_file_env` is the variable's value (null when unset); `lookup` asks the credential
// store for the secret of (service "com.tessaline.agentd", account = daemon id) and gives
// nothing when there is no item. A token that is blank after trimming counts as missing.
using SecretLookup = std::function<Result<std::optional<std::string>>(std::string_view account)>;
TokenOutcome find_token(const Pairing& pairing, const char* token_file_env, const SecretLookup& lookup);

}  // namespace tessaline::agentd
