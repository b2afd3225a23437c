#include "config/desktop_config.h"

#include "support/utf8.h"
#include "support/files.h"

namespace tessaline::config {

Result<std::filesystem::path> yaml_config_path(const platform::EnvLookup& env) {
  const auto home = env("HOME");
  if (!home || home->empty() || !utf8::valid(*home)) return Err("HOME is not set");
  return std::filesystem::path(*home) / ".tessaline" / "desktop.yaml";
}

std::optional<DesktopConfig> load_yaml(const std::filesystem::path& path, std::string_view default_dashboard_origin) {
  // Bounded while reading: a link to /dev/zero or a huge file is simply invalid.
  const auto text = read_file_text(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return parse_desktop_yaml(*text, default_dashboard_origin);
}

}  // namespace tessaline::config
