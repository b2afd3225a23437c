// A request of a custom URI scheme and its answer, as the backend hands them across the seam.
// Request bodies are never read: the application's schemes serve files, and a page must not
// be able to make the UI thread copy an upload of any size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "support/bytes.h"

namespace tessaline::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;
  std::string uri;  // "tessaline-app://localhost/settings?tab=1", or a bare path in tests
  Headers headers;
};

struct SchemeResponse {
  std::uint16_t status = 0;
  Headers headers;
  Bytes body;
};

// The answer to a request whose handler failed (threw): status 500, body "internal error".
inline SchemeResponse internal_error() {
  constexpr std::string_view kBody = "internal error";
  return SchemeResponse{500, {}, Bytes(kBody.begin(), kBody.end())};
}

// A one-shot answer to a scheme request; may be called from any thread, exactly once. A
// responder dropped unanswered fails the request instead of leaving the page waiting.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called on the UI thread for each request; must not block it.
using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;

}  // namespace tessaline::platform
