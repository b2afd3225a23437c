// Helper of the replacement crash test: replaces one file with whole versions, one after
// another, until it is killed, through one of the two writers that share the replacement's
// ending. Writes "ready" to standard output once it starts, so that the test's random kill
// lands among the replaces.
//
// usage: replace_writer atomic_replace PATH SEED   (a fresh temporary name beside PATH each time)
//        replace_writer install BIN_DIR SEED        (the installer's fixed name, under its lock)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "daemon_manager/installer.h"
#include "support/files.h"
#include "whole_version.h"

int main(int argc, char** argv) {
  const std::string_view writer = argc == 4 ? argv[1] : "";
  if (writer != "atomic_replace" && writer != "install") {
    std::fprintf(stderr, "usage: replace_writer atomic_replace|install PATH SEED\n");
    return 2;
  }
  const std::filesystem::path path = argv[2];
  std::mt19937_64 engine(std::strtoull(argv[3], nullptr, 10));
  // From one byte past the header to many pages, so a version is written in several pieces;
  // executables are larger than settings.
  std::uniform_int_distribution<std::size_t> size(64, writer == "install" ? 2 * 1024 * 1024 : 256 * 1024);
  std::uniform_int_distribution<unsigned> filler(0, 255);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (std::uint64_t seq = 1;; ++seq) {
    const std::string version =
        tessaline::testing::whole_version(seq, size(engine), static_cast<std::uint8_t>(filler(engine)));
    const auto bytes = tessaline::byte_view(version);
    const auto replaced = writer == "install"
                              ? tessaline::daemon_manager::install_executable(path, path / "tessaline-agentd", bytes)
                              : tessaline::atomic_replace(path, bytes);
    if (!replaced) {
      std::fprintf(stderr, "replace_writer: %s\n", replaced.error().c_str());
      return 1;
    }
  }
}
