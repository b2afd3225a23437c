#!/usr/bin/env bash
# How far past the cap the agent's output files get while it writes as fast as it can, at the
# real cap (10 MiB, 3 generations): the launchd stand-in supervises a job that writes
# FLOOD_MIB (default 200) MiB to each of its standard output and error, one 100-byte line per
# write, and a sampler looks at both files' sizes every 2 ms. Prints, per run and
# stream, the largest live file seen, the generations left, the lines missing among those kept
# (none: the supervisor writes the files from the job's pipe) and how long the flood took; the
# target is a live file of at most 11 MiB. The load is printed before and after; repeat a run
# taken under load.
#
# usage: bench/log_rotation.sh [runs]     BUILD_DIR overrides the build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target launchctl log_flood >/dev/null
launchctl=$(realpath "$build/launchctl")
flood=$(realpath "$build/tests/tools/log_flood")

root=$(mktemp -d)
label=com.tessaline.bench.flood
cleanup() {
  HOME="$root/home" XDG_RUNTIME_DIR="$root/run" "$launchctl" bootout "gui/$(id -u)/$label" >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
logs="$root/home/Library/Logs/Tessaline"
mkdir -p "$logs" "$root/run"
chmod 700 "$root/run"
bytes=$(( ${FLOOD_MIB:-200} * 1024 * 1024 ))
cat >"$root/job.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>$label</string>
  <key>ProgramArguments</key><array>
    <string>$flood</string><string>$bytes</string><string>100</string><string>$root/flooded</string>
  </array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>
  <key>StandardOutPath</key><string>$logs/agentd.out.log</string>
  <key>StandardErrorPath</key><string>$logs/agentd.err.log</string>
</dict></plist>
PLIST

echo "load before: $(uptime)"
for run in $(seq 1 "$runs"); do
  rm -rf "$logs"/* "$root/flooded"
  HOME="$root/home" XDG_RUNTIME_DIR="$root/run" "$launchctl" bootstrap "gui/$(id -u)" "$root/job.plist"
  python3 - "$logs" "$root/flooded" "$run" <<'PY'
import os, re, sys, time
logs, flooded, run = sys.argv[1], sys.argv[2], sys.argv[3]
peak = {"out": 0, "err": 0}
start = time.monotonic()
while not os.path.exists(flooded) and time.monotonic() - start < 600:
    for name in peak:
        try:
            peak[name] = max(peak[name], os.stat(f"{logs}/agentd.{name}.log").st_size)
        except FileNotFoundError:
            pass
    time.sleep(0.002)
took = time.monotonic() - start
time.sleep(0.2)  # the rotation the last lines may cause
for name in peak:
    base = f"{logs}/agentd.{name}.log"
    kept = [f"{base}.{n}" for n in range(9, 0, -1) if os.path.exists(f"{base}.{n}")] + [base]
    previous, lost = None, 0
    for path in kept:
        for number in re.findall(rb"^%s (\d{9}) " % name.encode(), open(path, "rb").read(), re.M):
            number = int(number)
            if previous is not None:
                lost += number - previous - 1
            previous = number
    print(f"run {run} {name}: peak live {peak[name] / 1048576:.2f} MiB (target 11), "
          f"{len(kept) - 1} generations, {lost} lines lost among those kept, flood took {took:.1f} s")
PY
  HOME="$root/home" XDG_RUNTIME_DIR="$root/run" "$launchctl" bootout "gui/$(id -u)/$label"
done
echo "load after: $(uptime)"
