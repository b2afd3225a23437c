#include "shell/desktop_settings.h"

#include "build_config.h"
#include "config/origins.h"
#include "platform/launch.h"
#include "support/gate.h"

namespace tessaline {
namespace {

Gate& probes_allowed() {
  static Gate gate;
  return gate;
}

}  // namespace

void allow_origin_probes() { probes_allowed().open(); }

config::ConfigStore::Fallback held_probe(Gate& allowed, std::chrono::milliseconds hold, std::stop_token stop,
                                         config::ConfigStore::Fallback probe) {
  return [&allowed, hold, stop = std::move(stop), probe = std::move(probe)] {
    (void)allowed.wait_for(hold, stop);
    return probe();
  };
}

config::ConfigStore& desktop_config(std::stop_token stop) {
  // The path is taken here, on the thread that starts the application: the store's first read
  // runs on a worker while the toolkit may still be changing the environment.
  static config::ConfigStore store(
      [path = config::yaml_config_path(platform::process_environment())] { return path; },
      std::string(build_config::kPrimaryApiOrigin),
      held_probe(probes_allowed(), kOriginProbeHold, stop, [stop] {
        return config::resolve_without_yaml(config::DefaultOrigins{std::string(build_config::kPrimaryApiOrigin),
                                                                   std::string(build_config::kSecondaryApiOrigin)},
                                            stop);
      }));
  return store;
}

}  // namespace tessaline
