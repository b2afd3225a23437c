#!/usr/bin/env bash
# Start-up benchmark: the application against a minimal WebKitGTK program, side by side in one
# Xvfb + D-Bus session, from exec to what the user sees: the first drawn content
# (paint_vs_minimal_webkit, goal <= 1.10) and the data drawn (data_vs_minimal_webkit, goal
# <= 1.25), in new home folders and (warm_...) in used ones; then the memory
# (rss_vs_minimal_webkit, goal <= 1.10) and the first answered call (startup_vs_minimal_webkit,
# no goal: it is no moment the user sees). Prints "name: value" lines, each ratio after its
# spread. See bench/startup_driver.cpp for how each moment is taken.
#
#   bench/startup.sh [driver options]      e.g. --runs 41 --homes fresh --keep-logs
#
# The default of 41 rounds (four starts each) takes some 5 minutes on 2 cores; a short series
# is for a quick look only.
#
# BUILD_DIR (default build) is the configured build folder; TESSALINE_APP (default
# $BUILD_DIR/tessaline) the program measured against the baseline: pointing it at the baseline
# itself checks the harness. SKIP_BUILD=1 uses the binaries as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
app="${TESSALINE_APP:-$build/tessaline}"

bash "$root/scripts/install-deps.sh" --bench >&2
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  # A build folder configured before the benchmark was added does not know its targets yet.
  [ -d "$build/bench/CMakeFiles/minimal_webkit.dir" ] || cmake -S "$root" -B "$build" >/dev/null
  targets=(minimal_webkit startup_driver)
  [ -z "${TESSALINE_APP:-}" ] && targets+=(tessaline)
  cmake --build "$build" -j2 --target "${targets[@]}" >&2
fi

echo "load before: $(uptime)" >&2
# Services the session starts (the accessibility bus, portals) write to the session's standard
# output; only the driver's figures go to ours.
exec 3>&1
bash "$root/scripts/with-session.sh" bash -c 'exec "$@" >&3 3>&-' startup_driver \
  "$build/bench/startup_driver" --app "$app" --minimal "$build/bench/minimal_webkit" "$@" >&2
echo "load after: $(uptime)" >&2
