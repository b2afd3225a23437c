#include "platform/app.h"

#include <fmt/format.h>

#include "support/json.h"

namespace tessaline::platform {

Result<void> App::emit(std::string_view event, const Json& payload) const {
  // Invalid UTF-8 in a text is replaced rather than thrown about; ASCII output keeps the text
  // safe to embed in a script.
  std::string encoded = payload.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  if (encoded.size() > kMaxEventPayloadBytes) {
    return Err(fmt::format("the payload of event \"{}\" is too large ({} bytes; at most {})", event, encoded.size(),
                           kMaxEventPayloadBytes));
  }
  const std::string name = Json(std::string(event)).dump(-1, ' ', true, Json::error_handler_t::replace);
  emit_impl(fmt::format("{{\"event\":{},\"payload\":{}}}", name, encoded));
  return {};
}

}  // namespace tessaline::platform
