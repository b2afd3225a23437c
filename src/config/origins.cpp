/*
 * Probes the two built-in origins at once with timed GETs, picks the faster success, and derives
 * the API origin and the daemon stream address from a configuration. probe_origin times one
 * request through a client of its own. ProbeThread runs one probe on its own thread and hands back
 * the result only after joining. resolve_without_yaml starts both threads before waiting on
 * either, so the wait lasts about as long as the slower probe, not their sum. It then passes both
 * results to choose_origin.
 */
#include "config/origins.h"

#include <exception>
#include <system_error>
#include <thread>

#include "support/utf8.h"
#include "support/http_client.h"
#include "support/log.h"

namespace tessaline::config {

std::optional<ProbeResult> probe_origin(const std::string& origin, std::stop_token stop,
                                        std::chrono::milliseconds bound) {
  http::ClientOptions options;
  options.timeouts.total = bound;
  const auto client = http::Client::create(std::move(options));
  if (!client) return std::nullopt;

  // The clock starts after the client is created, so only the request itself counts in elapsed.
  const auto start = std::chrono::steady_clock::now();
  http::Request request;
  request.url = origin;
  // Only the time matters: the body is read to its end but not kept.
  request.keep_body = false;
  request.stop = std::move(stop);
  // A refused status ends the request before its body is read.
  request.on_head = [](const http::ResponseHead& head) -> Result<void> {
    if (head.status < 200 || head.status > 299) return Err("status " + std::to_string(head.status));
    return {};
  };
  if (!client->get(request)) return std::nullopt;
  return ProbeResult{origin, std::chrono::steady_clock::now() - start};
}

std::string choose_origin(const std::optional<ProbeResult>& secondary, const std::optional<ProbeResult>& primary,
                          const std::string& primary_origin) {
  const std::optional<ProbeResult>* best = &secondary;
  // A tie stays with the secondary: both at 120 ms leaves best on secondary, since the primary
  // needs strictly less time.
  if (primary && (!secondary || primary->elapsed < secondary->elapsed)) best = &primary;
  return *best ? (*best)->origin : primary_origin;
}

namespace {

// One probe on a thread of its own; a probe that throws leaves no result.
class ProbeThread {
 public:
  ProbeThread(const Probe& probe, const std::string& origin) {
    try {
      // The thread writes result_ and take() reads it only after join, so the two never overlap;
      // the destructor's join keeps the thread from outliving probe and origin.
      thread_ = std::thread([this, &probe, &origin] {
        try {
          result_ = probe(origin);
        } catch (...) {
          result_.reset();
        }
      });
    } catch (const std::system_error&) {
      // No thread: the probe counts as failed, and the other one still runs.
    }
  }
  ~ProbeThread() { join(); }
  ProbeThread(const ProbeThread&) = delete;
  ProbeThread& operator=(const ProbeThread&) = delete;

  std::optional<ProbeResult> take() {
    join();
    return std::move(result_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<ProbeResult> result_;
  std::thread thread_;
};

}  // namespace

DesktopConfig resolve_without_yaml(const DefaultOrigins& origins, const Probe& probe) {
  // Both threads start before either take() blocks, so the two probes run side by side.
  ProbeThread secondary(probe, origins.secondary);
  ProbeThread primary(probe, origins.primary);
  auto secondary_result = secondary.take();
  auto primary_result = primary.take();

  DesktopConfig config;
  config.dashboard_origin = choose_origin(secondary_result, primary_result, origins.primary);
  log::info(log::target::config, "config: desktop.yaml absent or invalid; selected dashboard origin {}",
            config.dashboard_origin);
  return config;
}

DesktopConfig resolve_without_yaml(const DefaultOrigins& origins, std::stop_token stop,
                                   std::chrono::milliseconds bound) {
  return resolve_without_yaml(origins,
                              [stop, bound](const std::string& origin) { return probe_origin(origin, stop, bound); });
}

std::string api_origin(const DesktopConfig& config) {
  if (config.api_origin) {
    const std::string_view text = *config.api_origin;
    // A text made only of white space, such as "  ", falls through to the dashboard origin; the
    // first byte that fails to decode returns the text unchanged.
    for (std::size_t pos = 0; pos < text.size();) {
      const auto decoded = utf8::decode(text, pos);
      // A byte that starts no character is no white space either.
      if (!decoded || !utf8::is_white_space(decoded->code_point)) return *config.api_origin;
      pos += decoded->length;
    }
  }
  return config.dashboard_origin;
}

namespace {

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string daemon_stream_url(const DesktopConfig& config) {
  if (config.agentd_ws) return *config.agentd_ws;
  std::string url = config.dashboard_origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  replace_first(url, "http://", "ws://");
  replace_first(url, "https://", "wss://");
  return url + "/api/daemon/stream";
}

}  // namespace tessaline::config
