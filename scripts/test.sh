#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests first, then the tests
# that need a display under Xvfb inside a D-Bus session with an unlocked keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -LE display -j"$(nproc)"
if ctest -N -L display | grep -q 'Total Tests: [1-9]'; then
  exec bash ../scripts/with-session.sh ctest --output-on-failure -L display
fi
