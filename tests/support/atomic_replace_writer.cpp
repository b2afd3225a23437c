// Helper of the crash test: replaces one file with whole versions, one after another, until it
// is killed. Writes "ready" to standard output once it starts replacing.
// usage: atomic_replace_writer PATH SEED
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "support/files.h"
#include "whole_version.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atomic_replace_writer PATH SEED\n");
    return 2;
  }
  std::mt19937_64 engine(std::strtoull(argv[2], nullptr, 10));
  // From one byte past the header to many pages, so a version is written in several pieces.
  std::uniform_int_distribution<std::size_t> size(64, 256 * 1024);
  std::uniform_int_distribution<unsigned> filler(0, 255);
  // Tells the test that start-up is over, so its random kill lands among the replaces.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (std::uint64_t seq = 1;; ++seq) {
    const std::string version =
        tessaline::testing::whole_version(seq, size(engine), static_cast<std::uint8_t>(filler(engine)));
    if (auto r = tessaline::atomic_replace(argv[1], tessaline::byte_view(version)); !r) {
      std::fprintf(stderr, "atomic_replace_writer: %s\n", r.error().c_str());
      return 1;
    }
  }
}
