#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests first, then the tests
# that need a display under Xvfb inside a D-Bus session with an unlocked keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# The Debian package test installs and purges a system package: only in CI, and only as root.
if [ -n "${CI:-}" ] && [ "$(id -u)" -eq 0 ]; then export TESSALINE_TEST_DEB=1; fi
ctest --output-on-failure -LE display -j"$(nproc)"
if ctest -N -L display | grep -q 'Total Tests: [1-9]'; then
  exec bash ../scripts/with-session.sh ctest --output-on-failure -L display
fi
