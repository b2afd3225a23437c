#!/usr/bin/env bash
# screenshot.sh OUT.png PROGRAM...: starts PROGRAM on the current display, waits until its
# window is mapped and painted, saves it to OUT.png and stops the program.
set -euo pipefail
out=$1; shift
"$@" &
pid=$!
for _ in $(seq 1 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Tessaline"'; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; exit $?; fi
  sleep 0.1
done
sleep "${TESSALINE_SCREENSHOT_DELAY:-3}"
# The application's largest window with its title (GTK also maps a tiny leader window under
# the same name), else the whole screen.
window=$(xwininfo -root -tree 2>/dev/null | awk '/"Tessaline": \(/ {
  split($(NF-1), g, /[x+]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; id = $1 } } END { print id }')
import -window "${window:-root}" "$out"
echo "screenshot saved to $out"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
