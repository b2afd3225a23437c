// How much serving a built-in asset costs on top of the Brotli decompression it cannot avoid.
//
// One pass serves every file of a dashboard-sized fixture through `serve` (built-in table, no
// active bundle, full tessaline-app URIs); the baseline pass decompresses the same streams in
// the same order with BrotliDecoderDecompress into a fresh, uninitialised buffer of the known
// size, the least any built-in lookup must do. Passes are interleaved over several rounds,
// alternating which goes first so that neither always meets a warm cache or a cold heap, and
// medians are reported.
//
// The disk side: the same files written out as an active bundle of the frontend cache
// (CURRENT.json, versions/<version>/...) in a temporary data folder; one pass serves every file
// through `serve` with the active bundle checked for each request as the application does
// (ActiveBundleCache: one stat of CURRENT.json and one of index.html), and the baseline pass reads the same files whole with read_file.
//
// Prints `name: value` lines, serve_disk_vs_read, then the built-in ratio last.
//
// usage: protocol_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "frontend_cache/activation.h"
#include "frontend_cache/records.h"
#include "frontend_protocol/serve.h"
#include "support/embedded.h"
#include "support/files.h"

const tessaline::EmbeddedTable& bench_dashboard();

namespace {

using tessaline::AssetTable;
using tessaline::EmbeddedEntry;
using tessaline::frontend_protocol::Request;
using tessaline::frontend_protocol::Response;
using tessaline::frontend_protocol::Sources;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "protocol_bench: %s\n", message.c_str());
  std::exit(1);
}

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile std::uint64_t g_sink = 0;

double serve_pass(const Sources& sources, const std::vector<Request>& requests) {
  const auto start = Clock::now();
  std::uint64_t sink = 0;
  for (const Request& request : requests) {
    const Response response = tessaline::frontend_protocol::serve(sources, request);
    sink += response.status + response.body.size() + (response.body.empty() ? 0 : response.body.back());
  }
  const auto elapsed = Clock::now() - start;
  g_sink = g_sink + sink;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double baseline_pass(const std::uint8_t* blob, const std::vector<const EmbeddedEntry*>& entries) {
  const auto start = Clock::now();
  std::uint64_t sink = 0;
  for (const EmbeddedEntry* e : entries) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(e->size);
    std::size_t decoded = e->size;
    if (BrotliDecoderDecompress(e->compressed_size, blob + e->offset, &decoded, buffer.get()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != e->size) {
      fail("baseline cannot decompress " + std::string(e->key));
    }
    sink += decoded + (decoded == 0 ? 0 : buffer[decoded - 1]);
  }
  const auto elapsed = Clock::now() - start;
  g_sink = g_sink + sink;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double read_pass(const std::vector<std::filesystem::path>& paths) {
  const auto start = Clock::now();
  std::uint64_t sink = 0;
  for (const auto& path : paths) {
    const auto bytes = tessaline::read_file(path);
    if (!bytes) fail("cannot read " + path.string());
    sink += bytes->size() + (bytes->empty() ? 0 : bytes->back());
  }
  const auto elapsed = Clock::now() - start;
  g_sink = g_sink + sink;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) fail("rounds must be positive");

  const auto& table = bench_dashboard();
  const AssetTable assets(table);
  const Sources sources{&assets, {}};

  // Key order, the same for both sides.
  std::vector<const EmbeddedEntry*> entries;
  for (const EmbeddedEntry& e : table.entries) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const EmbeddedEntry* a, const EmbeddedEntry* b) { return a->key < b->key; });
  if (entries.empty()) fail("the embedded fixture is empty");

  std::vector<Request> requests;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  for (const EmbeddedEntry* e : entries) {
    requests.push_back(Request{"GET", "tessaline-app://localhost" + std::string(e->key), {}});
    compressed += e->compressed_size;
    uncompressed += e->size;
  }

  // A ratio over wrong answers means nothing: every asset must come back whole first.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Response r = tessaline::frontend_protocol::serve(sources, requests[i]);
    std::vector<std::uint8_t> expected(entries[i]->size);
    std::size_t decoded = expected.size();
    BrotliDecoderDecompress(entries[i]->compressed_size, table.blob + entries[i]->offset, &decoded,
                            expected.data());
    if (r.status != 200 || r.body != expected) fail("serve gave a wrong answer for " + requests[i].uri);
  }

  // One untimed round of each so that the first timed round does not pay for page faults of
  // the blob and for growing the heap.
  serve_pass(sources, requests);
  baseline_pass(table.blob, entries);

  std::vector<double> serve_ms;
  std::vector<double> baseline_ms;
  std::vector<double> paired;
  for (int round = 0; round < rounds; ++round) {
    double s = 0;
    double b = 0;
    if (round % 2 == 0) {
      s = serve_pass(sources, requests);
      b = baseline_pass(table.blob, entries);
    } else {
      b = baseline_pass(table.blob, entries);
      s = serve_pass(sources, requests);
    }
    serve_ms.push_back(s);
    baseline_ms.push_back(b);
    paired.push_back(s / b);
  }

  // ---- The active bundle on disk.
  char pattern[] = "/tmp/protocol-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("cannot create a temporary folder");
  const std::filesystem::path root = std::filesystem::path(pattern) / "frontend-cache";
  const std::string version = "0.126.5-web.1";
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string key(entries[i]->key);
    const auto path = tessaline::frontend_cache::version_dir(root, version) / key.substr(1);
    std::filesystem::create_directories(path.parent_path());
    const Response r = tessaline::frontend_protocol::serve(sources, requests[i]);
    if (!tessaline::atomic_replace(path, tessaline::ByteView(r.body))) fail("cannot write " + path.string());
    paths.push_back(path);
  }
  if (!tessaline::frontend_cache::write_current(root, {version})) fail("cannot write CURRENT.json");
  tessaline::frontend_cache::ActiveBundleCache resolutions;
  const Sources disk{&assets, [&root, &resolutions]() -> std::optional<std::filesystem::path> {
                       auto active = resolutions.resolve(root, "0.126.5");
                       if (!active) return std::nullopt;
                       return std::move(active->dir);
                     }};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Response r = tessaline::frontend_protocol::serve(disk, requests[i]);
    const auto bytes = tessaline::read_file(paths[i]);
    if (r.status != 200 || !bytes || r.body != *bytes) fail("the disk step gave a wrong answer for " + requests[i].uri);
  }
  serve_pass(disk, requests);
  read_pass(paths);
  std::vector<double> disk_ms;
  std::vector<double> read_ms;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      disk_ms.push_back(serve_pass(disk, requests));
      read_ms.push_back(read_pass(paths));
    } else {
      read_ms.push_back(read_pass(paths));
      disk_ms.push_back(serve_pass(disk, requests));
    }
  }
  std::filesystem::remove_all(pattern);

  const double serve_median = median(serve_ms);
  const double baseline_median = median(baseline_ms);
  std::printf("rounds: %d\n", rounds);
  std::printf("files: %zu\n", entries.size());
  std::printf("compressed_bytes: %llu\n", static_cast<unsigned long long>(compressed));
  std::printf("uncompressed_bytes: %llu\n", static_cast<unsigned long long>(uncompressed));
  std::printf("largest_compressed_bytes: %u\n",
              (*std::max_element(entries.begin(), entries.end(), [](auto* a, auto* b) {
                return a->compressed_size < b->compressed_size;
              }))->compressed_size);
  std::printf("serve_ms_per_pass: %.2f (min %.2f, max %.2f)\n", serve_median,
              *std::min_element(serve_ms.begin(), serve_ms.end()),
              *std::max_element(serve_ms.begin(), serve_ms.end()));
  std::printf("brotli_ms_per_pass: %.2f (min %.2f, max %.2f)\n", baseline_median,
              *std::min_element(baseline_ms.begin(), baseline_ms.end()),
              *std::max_element(baseline_ms.begin(), baseline_ms.end()));
  std::printf("paired_ratio_median: %.3f\n", median(paired));
  std::printf("serve_disk_ms_per_pass: %.2f\n", median(disk_ms));
  std::printf("read_ms_per_pass: %.2f\n", median(read_ms));
  std::printf("serve_disk_vs_read: %.3f\n", median(disk_ms) / median(read_ms));
  std::printf("serve_builtin_vs_brotli: %.3f\n", serve_median / baseline_median);
  return 0;
}
