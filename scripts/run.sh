#!/usr/bin/env bash
# Builds what running Tessaline needs (the application and its private programs, not the tests)
# and runs it with its built-in dashboard. Without a display it runs under Xvfb, saves a
# screenshot of its window to build/screenshot.png once the dashboard shows its data, and stops
# again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tessaline launchctl tessaline-agentd
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/tessaline
fi
exec bash scripts/with-session.sh bash scripts/screenshot.sh build/screenshot.png ./build/tessaline
