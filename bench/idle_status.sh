#!/usr/bin/env bash
# Idle cost of the daemon's live status: CPU seconds of the application's UI process and its
# children over 60 s with the Agent page shown, an agent running and nothing changing, with the
# live status on and off, side by side (bench/idle_status.py says how each is taken). Prints
# "name: value" lines; idle_status_on_vs_off is the figure.
#
#   bench/idle_status.sh [driver options]      e.g. --runs 5 --window 60
#
# BUILD_DIR (default build) is the configured build folder. SKIP_BUILD=1 uses the binaries as
# they are. Runs under its own Xvfb + D-Bus session.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake --build "$build" -j2 --target tessaline launchctl tessaline-agentd >&2
fi
echo "uptime before: $(uptime)"
bash "$root/scripts/with-session.sh" python3 "$root/bench/idle_status.py" \
  --binary "$build/tessaline" --stub "$build/tessaline-agentd" "$@"
echo "uptime after: $(uptime)"
