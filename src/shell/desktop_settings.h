// The process's desktop settings: ~/.tessaline/desktop.yaml, with the build's two origins to
// probe when the file gives no configuration. The one store every part of the shell reads and
// saves through; it lives until the process ends.
#pragma once

#include <chrono>
#include <stop_token>

#include "config/store.h"
#include "support/gate.h"

namespace tessaline {

// The store, made at the first call. When the file gives no configuration, the probing waits
// until allow_origin_probes() or kOriginProbeHold has passed, whichever comes first, and ends
// early (both probes failed) once `stop`, the token of the first call, is requested.
config::ConfigStore& desktop_config(std::stop_token stop);

// Lets the origin probes start. The application calls it when the dashboard's first command
// has been answered: the probes load libcurl and go to the network, and beside the first
// page's load they made it about a twentieth slower. Any thread; any number of times.
void allow_origin_probes();

// How long the probes wait for allow_origin_probes() at most: a page that never asks still
// gets its origin resolved, and the settings file written, soon after.
inline constexpr std::chrono::milliseconds kOriginProbeHold{2000};

// The fallback desktop_config() gives its store, with what it waits for passed in: it waits
// until `allowed` opens, `hold` has passed or `stop` is requested, whichever comes first, then
// gives what `probe` gives. Runs on the thread that first resolves the store.
config::ConfigStore::Fallback held_probe(Gate& allowed, std::chrono::milliseconds hold, std::stop_token stop,
                                         config::ConfigStore::Fallback probe);

}  // namespace tessaline
