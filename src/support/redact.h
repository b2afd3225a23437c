// Keeping secrets out of text that leaves the application's hands: lines the log keeps for
// a support report, settings copied to the clipboard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with whatever looks like a secret replaced by "[redacted]": the value after a name
// that says token, secret, password, API key, authorization, bearer, cookie or credential
// (`token=…`, `"password": "…"`, `Bearer …`), the user information of a URL
// (`https://user:pass@host`), and the values of a URL's query. It errs on the side of hiding.
std::string redact_secrets(std::string_view text);

// `text` with every occurrence of each non-empty text of `secrets` replaced by "[redacted]":
// for secrets the caller knows, wherever they turn up and whatever surrounds them.
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tessaline
