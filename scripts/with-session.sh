#!/usr/bin/env bash
# Runs a command inside a private X display (unless one is set), a D-Bus session bus and an
# unlocked gnome-keyring, the way the application finds them on a desktop.
set -euo pipefail
if [ -z "${TESSALINE_IN_SESSION:-}" ]; then
  export TESSALINE_IN_SESSION=1
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$0" "$@"
  fi
  exec dbus-run-session -- bash "$0" "$@"
fi
printf 'tessaline-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || true
exec "$@"
