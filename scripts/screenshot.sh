#!/usr/bin/env bash
# screenshot.sh OUT.png PROGRAM...: starts PROGRAM on the current display, waits until its
# dashboard reports its first view drawn with its data (TESSALINE_DRAWN_FILE), saves the window
# to OUT.png and stops the program. After TESSALINE_SCREENSHOT_TIMEOUT seconds (default 30)
# without that report, the screenshot is taken anyway and says so.
set -euo pipefail
out=$1; shift
signals=$(mktemp -d)
trap 'rm -rf "$signals"' EXIT
TESSALINE_DRAWN_FILE="$signals/drawn" "$@" &
pid=$!
deadline=$((SECONDS + ${TESSALINE_SCREENSHOT_TIMEOUT:-30}))
until [ -e "$signals/drawn" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; exit $?; fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "the dashboard did not report its data within ${TESSALINE_SCREENSHOT_TIMEOUT:-30} s; taking the screenshot as it is" >&2
    break
  fi
  sleep 0.05
done
# The application's largest window with its title (GTK also maps a tiny leader window under
# the same name), else the whole screen.
window=$(xwininfo -root -tree 2>/dev/null | awk '/"Tessaline": \(/ {
  split($(NF-1), g, /[x+]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; id = $1 } } END { print id }')
import -window "${window:-root}" "$out"
echo "screenshot saved to $out"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
