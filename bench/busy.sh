#!/usr/bin/env bash
# The busy benchmark: the dashboard's files while commands wait on the network, and the UI
# loop's longest stall at a first start, a close and a large daemon install, against the
# minimal WebKitGTK program. bench/busy_driver.py says what each figure is. Prints
# `name: value` lines; the figures are asset_fetch_busy_vs_idle (goal <= 1.5) and
# ui_stall_over_baseline_ms (goal <= 20).
#
#   bench/busy.sh [driver options]      e.g. --asset-rounds 5 --ui-runs 3, --only assets
#
# Nothing leaves the machine: the benchmark has a build folder of its own (BUSY_BUILD_DIR,
# default build-busy) whose release server and two built-in origins are loopback ports where
# the driver's silent server listens, accepting connections and never answering
# (BUSY_BENCH_PORT, default 47390, then the next two ports). The daemon payload
# (PAYLOAD_MIB, default 300: the daemon stub followed by random bytes, so that it installs and
# starts like a real build) is made at bench time in that folder and kept while its size is
# right. SKIP_BUILD=1 uses the binaries as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUSY_BUILD_DIR:-$root/build-busy}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
port="${BUSY_BENCH_PORT:-47390}"
ports="$port,$((port + 1)),$((port + 2))"

bash "$root/scripts/install-deps.sh" --bench >&2
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSALINE_RELEASE_BASE_URL="http://127.0.0.1:$port" \
    -DTESSALINE_PRIMARY_API_ORIGIN="http://127.0.0.1:$((port + 1))" \
    -DTESSALINE_SECONDARY_API_ORIGIN="http://127.0.0.1:$((port + 2))" >/dev/null
  cmake --build "$build" -j2 --target tessaline launchctl tessaline-agentd minimal_webkit >&2
fi

served="$build/bench/busy-served"
payload="$served/tessaline-agentd"
size=$((${PAYLOAD_MIB:-300} * 1024 * 1024))
mkdir -p "$served"
if [ "$(stat -c %s "$payload" 2>/dev/null || echo 0)" != "$size" ]; then
  stub_size=$(stat -c %s "$build/tessaline-agentd")
  { cat "$build/tessaline-agentd"; head -c $((size - stub_size)) /dev/urandom; } >"$payload.part"
  chmod 755 "$payload.part"
  mv "$payload.part" "$payload"
fi

echo "load before: $(uptime)" >&2
# Services the session starts write to the session's standard output; only the driver's
# figures go to ours.
exec 3>&1
bash "$root/scripts/with-session.sh" bash -c 'exec "$@" >&3 3>&-' busy_driver \
  python3 "$root/bench/busy_driver.py" --app "$build/tessaline" --minimal "$build/bench/minimal_webkit" \
  --payload "$payload" --ports "$ports" "$@"
echo "load after: $(uptime)" >&2
