// The hosted service's origins: picking the faster of the two built-in ones when there is no
// usable desktop.yaml, and the addresses derived from a configuration.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "config/desktop_config.h"

namespace tessaline::config {

// The two built-in https origins (scheme and host, no path, no trailing "/"). The primary one
// is the default dashboard origin and the choice of last resort. Build-time settings, handed
// in by the shell.
struct DefaultOrigins {
  std::string primary;
  std::string secondary;
};

inline constexpr std::chrono::seconds kProbeTimeout{5};

struct ProbeResult {
  std::string origin;
  std::chrono::nanoseconds elapsed;
};

// One GET of `origin` itself with a client of its own whose one bound (kProbeTimeout in the
// application; tests pass smaller ones) covers the whole request, body included. Nothing when
// the request fails, times out or answers outside 200..299, or once `stop` is requested.
// Blocks up to the bound; never call it on the UI thread. Never logs.
std::optional<ProbeResult> probe_origin(const std::string& origin, std::stop_token stop = {},
                                        std::chrono::milliseconds bound = kProbeTimeout);

// The origin to use from the two probes' results: the faster success, the primary only when
// strictly faster (a tie goes to the secondary), and `primary_origin` when both failed.
std::string choose_origin(const std::optional<ProbeResult>& secondary, const std::optional<ProbeResult>& primary,
                          const std::string& primary_origin);

// Probes both origins at once, each on a thread of its own (secondary first), and waits for
// both; a probe that throws or whose thread cannot start counts as failed. Gives the
// configuration whose dashboard_origin is choose_origin's answer, the other fields absent, and
// logs the choice at info level on app_lib::config. Blocks until both probes end (up to their
// `bound` plus the clients' set-up, or until `stop` is requested: both then count as failed).
DesktopConfig resolve_without_yaml(const DefaultOrigins& origins, std::stop_token stop = {},
                                   std::chrono::milliseconds bound = kProbeTimeout);

// The same with another probe in place of probe_origin (tests). `probe` is called from the two
// threads at once.
using Probe = std::function<std::optional<ProbeResult>(const std::string& origin)>;
DesktopConfig resolve_without_yaml(const DefaultOrigins& origins, const Probe& probe);

// api_origin when it holds a character other than white space (Unicode's White_Space, so a
// no-break or ideographic space counts as blank; given untrimmed), else the dashboard origin.
std::string api_origin(const DesktopConfig& config);

// agentd_ws when present (even empty); else the dashboard origin without trailing "/", its
// first "http://" made "ws://" and its first "https://" made "wss://", + "/api/daemon/stream".
std::string daemon_stream_url(const DesktopConfig& config);

}  // namespace tessaline::config
