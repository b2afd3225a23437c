#!/usr/bin/env bash
# Builds and runs the installer benchmark; prints `name: value` lines, install_vs_curl last.
#
# The payload (PAYLOAD_MIB of random, incompressible bytes, 300 MiB unless told otherwise: the
# size of a large daemon build) is made at bench time into the build folder and kept while its
# size is right. One HTTP/1.1 server on 127.0.0.1, a background
# python3 process, serves it to both sides; it sends the file with sendfile(), so that the
# server's own work stays small and the same for both. Both sides write into WORK_DIR
# (default: inside the build folder). Run it on a quiet machine (the load is printed before
# and after): the two sides and the server share the cores.
#
# usage: bench/install.sh [runs]    BUILD_DIR overrides the build folder (default build),
#                                   WORK_DIR the folder the runs write into,
#                                   PAYLOAD_MIB the payload's size (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
build=${BUILD_DIR:-build}

bash scripts/install-deps.sh --bench >&2
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DTESSALINE_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j2 --target install_bench >/dev/null

served="$build/bench/install-served"
payload="$served/tessaline-agentd"
size=$((${PAYLOAD_MIB:-300} * 1024 * 1024))
mkdir -p "$served"
if [ "$(stat -c %s "$payload" 2>/dev/null || echo 0)" != "$size" ]; then
  head -c "$size" /dev/urandom >"$payload.part"
  mv "$payload.part" "$payload"
fi

work=${WORK_DIR:-$build/bench/install-work}
port_file="$build/bench/install-server.port"
rm -rf "$work" "$port_file"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$port_file"
}
trap cleanup EXIT

python3 -c '
import functools, http.server, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def copyfile(self, source, outputfile):
        self.connection.sendfile(source)

    def log_message(self, format, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
' "$served" >"$port_file" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
[ -s "$port_file" ] || { echo "install.sh: the server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$port_file")/tessaline-agentd"

echo "load_average_1min: $(cut -d' ' -f1 /proc/loadavg)"
echo "uptime_before: $(uptime)"
"$build/bench/install_bench" "$payload" "$url" "$work" "$runs"
