// How long staging a bundle takes against the standard tools doing the same work.
//
// apply: the archive as the download leaves it, a file in the cache's download folder (put
// there by a hard link before the timed part), then, timed: the SHA-256 of the whole file (the
// download hashes it as it arrives; here it is read back from the page cache instead), and
// apply_downloaded: re-check, digest compared, gunzip and untar from the mapped file into
// staging, rename into versions/, syncfs, PENDING.json. Each run is a process of its own (this
// program again, with --apply-once), so that its peak RSS is the apply's alone.
// tools: `sha256sum ARCHIVE`, `tar -xzf ARCHIVE -C DIR` and `sync -f DIR`, one after the other,
// from the page cache like the apply. tar's gzip runs in a process of its own, beside tar; the
// `sync -f` gives the tools the same flush to disk that the apply's syncfs does.
//
// Before every timed part the whole system is synced, so neither side pays for the other's
// dirty pages; both write into the same file system, and the output of each run is deleted
// before the next. Runs alternate which side goes first. Prints `name: value` lines, the ratio
// of the medians last.
//
// usage: apply_bench ARCHIVE WORK_DIR [runs]
//        apply_bench --apply-once ARCHIVE ROOT SHA256   (one timed apply; prints "<seconds> <peak KiB>")
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "frontend_cache/bundle.h"
#include "support/process.h"
#include "support/resumable_download.h"
#include "support/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaline::Bytes;
using tessaline::ProcessCall;
using tessaline::SystemProcessRunner;

constexpr const char* kApp = "0.126.5";
constexpr const char* kVersion = "0.126.5-web.1";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "apply_bench: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The archive's bytes, read once before the runs for its digest (the manifest's) and to bring
// it into the page cache for both sides.
Bytes read_archive(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(fs::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) fail("cannot read " + path.string());
  return bytes;
}

int apply_once(const fs::path& archive_path, const fs::path& root, const std::string& digest) {
  namespace resumable = tessaline::resumable;
  tessaline::frontend_cache::FrontendManifest manifest;
  manifest.version = kVersion;
  manifest.download_url = "https://releases.invalid/bundle.tar.gz";
  manifest.sha256 = digest;  // the manifest's digest, known beforehand
  const tessaline::frontend_cache::ServedValues served{kApp, std::nullopt, std::nullopt};
  const fs::path folder = root / "download";
  fs::create_directories(folder);
  std::error_code linked;
  fs::create_hard_link(archive_path, folder / "bundle.tar.gz.part", linked);
  if (linked) fs::copy_file(archive_path, folder / "bundle.tar.gz.part");

  const auto start = Clock::now();
  auto lock = std::make_unique<resumable::LockedFolder>();
  if (auto locked = lock->lock(folder, {}); !locked) fail("cannot lock " + folder.string() + ": " + locked.error());
  auto file = std::make_unique<resumable::PartialFile>(
      lock->fd(), folder, resumable::PartialNames{"bundle.tar.gz.part", "bundle.tar.gz.part.json"}, 0600);
  auto size = file->open();
  if (!size) fail("cannot open the archive: " + size.error());
  tessaline::Sha256 hasher;
  if (auto hashed = file->hash_prefix(hasher, *size, {}); !hashed) fail("cannot hash the archive: " + hashed.error());
  const tessaline::frontend_cache::DownloadedArchive archive(std::move(lock), std::move(file), hasher.finish());
  const auto staged = tessaline::frontend_cache::apply_downloaded(root, manifest, served, kApp, archive);
  const double elapsed = seconds_since(start);
  if (!staged || !*staged) fail("apply failed: " + (staged ? std::string("not applicable") : staged.error()));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld\n", elapsed, usage.ru_maxrss);
  return 0;
}

void run_tool(std::vector<std::string> argv) {
  const std::string name = argv.front();
  SystemProcessRunner runner;
  const auto output = runner.run_captured({.argv = std::move(argv)});
  if (!output) fail(name + " did not run: " + output.error());
  if (!output->status.success()) {
    fail(name + " failed (" + output->status.describe() + "): " + std::string(output->err.begin(), output->err.end()));
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Tree {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

Tree survey(const fs::path& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      ++tree.files;
      tree.bytes += entry.file_size();
    }
  }
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--apply-once") return apply_once(argv[2], argv[3], argv[4]);
  if (argc < 3 || argc > 4) fail("usage: apply_bench ARCHIVE WORK_DIR [runs]");
  const fs::path archive = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  const int runs = argc == 4 ? std::atoi(argv[3]) : 5;
  if (runs < 1) fail("runs must be at least 1");
  fs::create_directories(work);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::uint64_t archive_bytes = fs::file_size(archive);
  const std::string digest = tessaline::sha256_hex(read_archive(archive));  // and into the page cache for both sides

  std::vector<double> apply_times, tool_times;
  long peak_kib = 0;
  Tree unpacked;
  for (int run = 0; run < runs; ++run) {
    auto apply_side = [&] {
      const fs::path root = work / "cache";
      ::sync();
      SystemProcessRunner runner;
      const auto output = runner.run_captured({.argv = {self, "--apply-once", archive.string(), root.string(), digest}});
      if (!output || !output->status.success()) {
        fail("apply run failed: " + (output ? std::string(output->err.begin(), output->err.end()) : output.error()));
      }
      double elapsed = 0;
      long kib = 0;
      if (std::sscanf(std::string(output->out.begin(), output->out.end()).c_str(), "%lf %ld", &elapsed, &kib) != 2) {
        fail("unreadable apply run output");
      }
      apply_times.push_back(elapsed);
      peak_kib = std::max(peak_kib, kib);
      unpacked = survey(root / "versions" / kVersion);
      fs::remove_all(root);
    };
    auto tool_side = [&] {
      const fs::path out = work / "tar-out";
      fs::create_directories(out);
      ::sync();
      const auto start = Clock::now();
      run_tool({"sha256sum", archive.string()});
      run_tool({"tar", "-xzf", archive.string(), "-C", out.string()});
      run_tool({"sync", "-f", out.string()});
      tool_times.push_back(seconds_since(start));
      fs::remove_all(out);
    };
    if (run % 2 == 0) {
      apply_side();
      tool_side();
    } else {
      tool_side();
      apply_side();
    }
    std::fprintf(stderr, "run %d: apply %.3f s, tools %.3f s\n", run + 1, apply_times.back(), tool_times.back());
  }

  const double apply_median = median(apply_times);
  const double tool_median = median(tool_times);
  std::printf("archive_mib: %.1f\n", static_cast<double>(archive_bytes) / (1 << 20));
  std::printf("unpacked_files: %llu\n", static_cast<unsigned long long>(unpacked.files));
  std::printf("unpacked_mib: %.1f\n", static_cast<double>(unpacked.bytes) / (1 << 20));
  std::printf("runs: %d\n", runs);
  std::printf("apply_median_s: %.3f\n", apply_median);
  std::printf("sha256sum_tar_sync_median_s: %.3f\n", tool_median);
  std::printf("apply_peak_rss_goal_mb: %.0f\n", static_cast<double>(archive_bytes) / (1 << 20) + 64);
  std::printf("apply_peak_rss_mb: %.0f\n", static_cast<double>(peak_kib) / 1024);
  std::printf("apply_vs_tar: %.2f\n", apply_median / tool_median);
  return 0;
}
