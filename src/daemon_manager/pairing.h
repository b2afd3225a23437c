// Pairing: the daemon's identity (agentd.json) and its credential (the token, in the
// credential store or in the override's token file), and whether a usable pairing exists.
#pragma once

#include <string>
#include <string_view>

#include "daemon_manager/host.h"
#include "support/result.h"

namespace tessaline::daemon_manager {

// The item attribute "service" of every stored token, whatever the launchd label.
inline constexpr std::string_view kCredentialService = "com.tessaline.agentd";

// Writes agentd.json (backend_url, daemon_id), stores the token, rewrites the definition and
// has launchd restart or reload the daemon. `backend_url` is the desktop's daemon stream URL.
// The token is never logged, never put on a command line, and the token file is never
// readable by anyone but its owner.
Result<void> store_daemon_pairing(const Host& host, std::string_view backend_url, std::string_view daemon_id,
                                  std::string_view token);

// Whether a token is stored for `daemon_id`: a credential-store item (looked for without
// unlocking or prompting), or, with the override, a non-empty token file.
bool keychain_token_present(const Host& host, std::string_view daemon_id);

// agentd.json reads as a configuration and its daemon has a stored token.
bool has_valid_pairing(const Host& host);

}  // namespace tessaline::daemon_manager
