// How long the daemon installer takes to fetch and verify an executable against the standard
// tools doing the same: `curl -s -o FILE URL` and then `sha256sum FILE`; and what the install
// costs the application meanwhile: its memory and the progress events the page receives.
//
// install: install_or_update_daemon itself, in this process, as the application runs it: the
// download through the HTTP client, written to the temporary file in HOME as it arrives and
// hashed on the way, with its progress events (each turned into its JSON text, as the shell
// does before emitting it), the digest check, the fsync and the rename, the LaunchAgent
// definition. launchctl and `id -u` are answered at once by a FakeProcessRunner, so launchd's
// part costs nothing here; the version query is answered the same way. Timed from the call
// until it returns.
// tools: curl and then sha256sum as child processes, timed together from the start of curl to
// the end of sha256sum. curl writes into the same file system as the installer, without a
// flush to disk (the installer's fsync stays on its side: it is part of the install's work).
//
// Both sides fetch the same file from the same server. Before every timed part the system is
// synced, so neither side pays for the other's dirty pages, and the previous output is gone.
// One untimed run of each side comes first (page cache, libcurl and OpenSSL set-up); then the
// sides alternate, install then tools, run after run. Prints `name: value` lines, the ratio
// of the medians last; per-run figures go to standard error.
//
// Memory: before each install the kernel's high-water mark of this process's resident set is
// reset (/proc/self/clear_refs) and the resident set read; after it, the high-water mark. Their
// difference is what the install added at its peak over the idle process (the goal is at most
// 32 MiB, whatever the payload's size). The tools run as children, whose memory is theirs and
// never counted here.
// Events: the time of every progress event is taken as the page would get it (in the sink);
// the most events within any one second, half-open, over all runs is printed (the goal is at
// most 20).
//
// usage: install_bench PAYLOAD URL WORK_DIR [runs]
//        PAYLOAD is the file the server sends for URL (read here only for its digest and size)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon_manager/host.h"
#include "daemon_manager/installer.h"
#include "daemon_manager/paths.h"
#include "platform/mock/memory_credential_store.h"
#include "platform/mock/mock_app.h"
#include "support/fake_process_runner.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaline::Environment;
using tessaline::FakeProcessRunner;
using tessaline::ProcessOutput;
using tessaline::Result;
using tessaline::SystemProcessRunner;
using tessaline::daemon_manager::InstallProgress;

constexpr const char* kVersion = "1.0.0-bench";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "install_bench: %s\n", message.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A "Vm...:  N kB" line of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  fail("no " + field + " in /proc/self/status");
}

// Starts a new high-water mark of the resident set at its present size (Linux 4.0 and later).
void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  if (!done) fail("cannot reset the peak RSS through /proc/self/clear_refs");
}

// The most of `times` (in order) within any half-open window of one second.
std::size_t busiest_second(const std::vector<Clock::time_point>& times) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
    while (last < times.size() && times[last] - times[first] < std::chrono::seconds(1)) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "unknown" : first;
}

// One install's figures. The stage times come from the progress events, which the installer
// sends at the end of each step; they split the total without touching the installer. (The
// "downloading" events are paced, so they say nothing exact about when the first byte came.)
struct InstallRun {
  double total_ms = 0;
  double download_ms = 0;    // call until "verified": folders, download written and hashed, digest check
  double write_ms = 0;       // "verified" until "installed_binary": fsync, mode, rename
  double finish_ms = 0;      // "installed_binary" until the return: definition, launchctl, version
  std::size_t events = 0;
  std::size_t busiest_second = 0;  // the most events in any one second
  double peak_rss_over_idle_mib = 0;
};

class InstallSide {
 public:
  InstallSide(const fs::path& home, std::string url, std::string digest)
      : home_(home), request_{.download_url = std::move(url), .sha256 = std::move(digest)} {
    env_ = Environment::current();
    env_.set("HOME", home_.native());
    runner_.on({"id", "-u"}, FakeProcessRunner::exits(0, "501\n"));
    runner_.on({"launchctl", "print"}, FakeProcessRunner::exits(113));  // not loaded: bootstrap
    runner_.otherwise(FakeProcessRunner::exits(0, std::string(kVersion) + "\n"));
  }

  fs::path binary() const {
    const auto path = tessaline::daemon_paths::binary_path(env_);
    if (!path) fail("no binary path: " + path.error());
    return *path;
  }

  InstallRun run() {
    InstallRun figures;
    std::size_t json_bytes = 0;
    bool counted = false;  // a "downloading" event with a count
    std::optional<Clock::time_point> verified, installed;
    std::vector<Clock::time_point> event_times;
    event_times.reserve(1 << 16);
    Clock::time_point start;
    const tessaline::daemon_manager::ProgressSink sink = [&](const InstallProgress& progress) {
      event_times.push_back(Clock::now());
      ++figures.events;
      json_bytes += progress.to_json().dump().size();
      if (progress.stage == "downloading") {
        counted = counted || progress.downloaded_bytes > 0;
      } else if (progress.stage == "verified") {
        verified = Clock::now();
      } else if (progress.stage == "installed_binary") {
        installed = Clock::now();
      }
    };
    const tessaline::daemon_manager::Host host{
        .runner = runner_,
        .credentials = credentials_,
        .opener = opener_,
        .environment = [this] { return env_; },
        .sleep = [](std::chrono::milliseconds) {},
    };

    reset_peak_rss();
    const long idle_kib = status_kib("VmRSS");
    start = Clock::now();
    const auto answer = tessaline::daemon_manager::install_or_update_daemon(host, request_, sink);
    const auto end = Clock::now();
    const long peak_kib = status_kib("VmHWM");
    if (!answer) fail("install failed: " + answer.error());
    if (*answer != kVersion) fail("install answered \"" + *answer + "\", not the scripted version");
    if (!counted || !verified || !installed || json_bytes == 0) fail("install sent too few progress events");
    figures.total_ms = ms_between(start, end);
    figures.download_ms = ms_between(start, *verified);
    figures.write_ms = ms_between(*verified, *installed);
    figures.finish_ms = ms_between(*installed, end);
    figures.busiest_second = busiest_second(event_times);
    figures.peak_rss_over_idle_mib = static_cast<double>(peak_kib - idle_kib) / 1024;
    return figures;
  }

 private:
  fs::path home_;
  tessaline::daemon_manager::InstallRequest request_;
  Environment env_;
  FakeProcessRunner runner_;
  tessaline::platform::mock::MemoryCredentialStore credentials_;
  tessaline::platform::mock::FakeOpener opener_;
};

ProcessOutput run_tool(std::vector<std::string> argv) {
  const std::string name = argv.front();
  SystemProcessRunner runner;
  auto output = runner.run_captured({.argv = std::move(argv)});
  if (!output) fail(name + " did not run: " + output.error());
  if (!output->status.success()) {
    fail(name + " failed (" + output->status.describe() + "): " + std::string(output->err.begin(), output->err.end()));
  }
  return std::move(*output);
}

struct ToolRun {
  double total_ms = 0;
  double curl_ms = 0;
  double sha256sum_ms = 0;
};

ToolRun tool_run(const std::string& url, const fs::path& out, const std::string& digest) {
  const auto start = Clock::now();
  run_tool({"curl", "-s", "-o", out.string(), url});
  const auto fetched = Clock::now();
  const auto summed = run_tool({"sha256sum", out.string()});
  const auto end = Clock::now();
  const std::string line(summed.out.begin(), summed.out.end());
  if (line.rfind(digest + " ", 0) != 0) fail("sha256sum printed \"" + line + "\", not the payload's digest");
  return {ms_between(start, end), ms_between(start, fetched), ms_between(fetched, end)};
}

void check_size(const fs::path& file, std::uintmax_t expected, const char* side) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size != expected) fail(std::string(side) + " left no whole copy at " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) fail("usage: install_bench PAYLOAD URL WORK_DIR [runs]");
  const fs::path payload = fs::absolute(argv[1]);
  const std::string url = argv[2];
  const fs::path work = fs::absolute(argv[3]);
  const int runs = argc == 5 ? std::atoi(argv[4]) : 7;
  if (runs < 1) fail("runs must be at least 1");

  const auto digest = tessaline::sha256_file(payload);  // also brings the payload into the page cache
  if (!digest) fail("cannot hash " + payload.string());
  const std::uintmax_t payload_bytes = fs::file_size(payload);
  fs::create_directories(work / "home");
  const fs::path tool_out = work / "curl-out";
  if (auto ready = tessaline::http::initialize(); !ready) fail("libcurl: " + ready.error());

  InstallSide install(work / "home", url, *digest);
  const fs::path binary = install.binary();

  std::vector<InstallRun> installs;
  std::vector<ToolRun> tools;
  auto install_side = [&](bool timed) {
    fs::remove(binary);
    ::sync();
    const InstallRun figures = install.run();
    check_size(binary, payload_bytes, "the install");
    if (timed) installs.push_back(figures);
  };
  auto tool_side = [&](bool timed) {
    fs::remove(tool_out);
    ::sync();
    const ToolRun figures = tool_run(url, tool_out, *digest);
    check_size(tool_out, payload_bytes, "curl");
    if (timed) tools.push_back(figures);
  };

  install_side(false);
  tool_side(false);
  for (int run = 0; run < runs; ++run) {
    install_side(true);
    tool_side(true);
    const InstallRun& i = installs.back();
    const ToolRun& t = tools.back();
    std::fprintf(stderr,
                 "run %d: install %.0f ms (download+verify %.0f, fsync+rename %.0f, "
                 "definition+launchctl+version %.1f; %zu events, at most %zu in a second; peak RSS +%.1f MiB), "
                 "curl+sha256sum %.0f ms (curl %.0f, sha256sum %.0f)\n",
                 run + 1, i.total_ms, i.download_ms, i.write_ms, i.finish_ms, i.events,
                 i.busiest_second, i.peak_rss_over_idle_mib, t.total_ms, t.curl_ms, t.sha256sum_ms);
  }
  fs::remove(binary);
  fs::remove(tool_out);

  auto install_median = [&](double InstallRun::*field) {
    std::vector<double> values;
    for (const auto& run : installs) values.push_back(run.*field);
    return median(values);
  };
  auto tool_median = [&](double ToolRun::*field) {
    std::vector<double> values;
    for (const auto& run : tools) values.push_back(run.*field);
    return median(values);
  };
  const double install_ms = install_median(&InstallRun::total_ms);
  const double tools_ms = tool_median(&ToolRun::total_ms);
  std::printf("payload_mib: %.1f\n", static_cast<double>(payload_bytes) / (1 << 20));
  std::printf("runs: %d\n", runs);
  std::printf("install_ms_median: %.1f\n", install_ms);
  std::printf("install_download_verify_ms_median: %.1f\n", install_median(&InstallRun::download_ms));
  std::printf("install_fsync_rename_ms_median: %.1f\n", install_median(&InstallRun::write_ms));
  std::printf("install_after_binary_ms_median: %.1f\n", install_median(&InstallRun::finish_ms));
  std::printf("curl_sha256sum_ms_median: %.1f\n", tools_ms);
  std::printf("curl_ms_median: %.1f\n", tool_median(&ToolRun::curl_ms));
  std::printf("sha256sum_ms_median: %.1f\n", tool_median(&ToolRun::sha256sum_ms));
  std::size_t busiest = 0;
  double rss_over_idle = 0;
  for (const auto& run : installs) {
    busiest = std::max(busiest, run.busiest_second);
    rss_over_idle = std::max(rss_over_idle, run.peak_rss_over_idle_mib);
  }
  std::printf("progress_events: %zu\n", installs.back().events);
  std::printf("progress_events_per_second_max: %zu\n", busiest);
  std::printf("install_peak_rss_over_idle_mib: %.1f\n", rss_over_idle);
  std::printf("load_average_1min_after: %s\n", load_average().c_str());
  std::printf("install_vs_curl: %.2f\n", install_ms / tools_ms);
  return 0;
}
