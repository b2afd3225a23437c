// The token's item in the Secret Service, as the application stores it: schema
// "com.tessaline.agentd.token" (not matched by name), attributes "service" and "account".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline::agentd {

inline constexpr std::string_view kTokenService = "com.tessaline.agentd";

// The secret of (service kTokenService, account), empty when there is no such item. The error
// text comes from libsecret (no D-Bus session, no Secret Service) and holds no secret.
Result<std::optional<std::string>> lookup_token(std::string_view account);

}  // namespace tessaline::agentd
