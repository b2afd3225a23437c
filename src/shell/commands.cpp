#include "shell/commands.h"

namespace tessaline {
namespace {

// The application stands in for the macOS build; the dashboard chooses its layout by it.
void platform_command(const platform::AppHandle&, const bridge::Invocation&, const platform::Responder& r) {
  r.resolve("macos");
}

}  // namespace

void install_commands(bridge::Bridge& bridge) {
  for (const auto name : kCommandNames) bridge.add_command(std::string(name), nullptr);
  bridge.add_command("platform", platform_command);
}

}  // namespace tessaline
