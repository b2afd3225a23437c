#include "shell/desktop_settings.h"

#include "build_config.h"
#include "config/origins.h"
#include "platform/launch.h"

namespace tessaline {

config::ConfigStore& desktop_config() {
  static config::ConfigStore store(
      [] { return config::yaml_config_path(platform::process_environment()); },
      std::string(build_config::kPrimaryApiOrigin), [] {
        return config::resolve_without_yaml(config::DefaultOrigins{std::string(build_config::kPrimaryApiOrigin),
                                                                   std::string(build_config::kSecondaryApiOrigin)});
      });
  return store;
}

}  // namespace tessaline
