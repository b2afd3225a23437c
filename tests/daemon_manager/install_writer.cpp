// Helper of the install crash test: installs whole versions of the daemon executable, one
// after another, until it is killed. Writes "ready" to standard output once it starts.
// usage: install_writer BIN_DIR SEED
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "daemon_manager/installer.h"
#include "whole_version.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_writer BIN_DIR SEED\n");
    return 2;
  }
  const std::filesystem::path bin_dir = argv[1];
  std::mt19937_64 engine(std::strtoull(argv[2], nullptr, 10));
  std::uniform_int_distribution<std::size_t> size(64, 2 * 1024 * 1024);
  std::uniform_int_distribution<unsigned> filler(0, 255);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (std::uint64_t seq = 1;; ++seq) {
    const std::string version =
        tessaline::testing::whole_version(seq, size(engine), static_cast<std::uint8_t>(filler(engine)));
    if (auto r = tessaline::daemon_manager::install_executable(bin_dir, bin_dir / "tessaline-agentd",
                                                               tessaline::byte_view(version));
        !r) {
      std::fprintf(stderr, "install_writer: %s\n", r.error().c_str());
      return 1;
    }
  }
}
