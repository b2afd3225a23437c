#!/usr/bin/env bash
# Builds Tessaline and runs it with its built-in dashboard. Without a display it runs under
# Xvfb, saves a screenshot of its window to build/screenshot.png and stops again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/tessaline
fi
exec bash scripts/with-session.sh bash scripts/screenshot.sh build/screenshot.png ./build/tessaline
