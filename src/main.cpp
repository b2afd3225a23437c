#include <cstdio>

#include "build_config.h"
#include "frontend_protocol/assets.h"

const tessaline::frontend_protocol::EmbeddedTable& builtin_dashboard();

int main() {
  const tessaline::frontend_protocol::AssetTable assets(builtin_dashboard());
  std::printf("%s %s: %zu built-in dashboard files; the window is not built yet.\n",
              tessaline::build_config::kProductName.data(), tessaline::build_config::kVersion.data(), assets.size());
  return 0;
}
