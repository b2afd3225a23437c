/*
 * Reads launch settings through an EnvLookup, which a caller can replace with any function;
 * process_environment reads the real environment afresh at each lookup.
 */
#include "platform/launch.h"

#include <cstdlib>

namespace tessaline::platform {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool started_by_webdriver(const EnvLookup& env) {
  const auto server = env("WEBKIT_INSPECTOR_SERVER");
  return server && !server->empty();
}

bool runs_standalone(const EnvLookup& env) {
  const auto asked = env("TESSALINE_STANDALONE");
  // Only "1" and "0" decide the result; an unset variable or any other value, such as "yes", falls
  // back to the WebDriver check.
  if (asked == "1") return true;
  if (asked == "0") return false;
  return started_by_webdriver(env);
}

std::optional<std::size_t> automation_window(const std::vector<std::string>& labels, std::string_view main_label) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == main_label) return i;
  }
  // When the main label is absent, the first window is chosen: labels {"a","b"} with "main" gives
  // 0.
  if (labels.empty()) return std::nullopt;
  return 0;
}

std::vector<std::string> inspector_variables_to_clear(bool devtools) {
  if (devtools) return {};
  return {"WEBKIT_INSPECTOR_HTTP_SERVER"};
}

}  // namespace tessaline::platform
