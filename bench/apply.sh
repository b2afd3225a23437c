#!/usr/bin/env bash
# Builds and runs the apply benchmark; prints `name: value` lines, apply_vs_tar last.
#
# The archive (about 200 MiB, a few thousand files of script text and incompressible media,
# see bench/make_apply_archive.py) is made at bench time into the build folder and made again
# only when the generator changes. Both sides write into WORK_DIR (default: inside the build
# folder), on the same file system; the apply's syncfs is inside its timed part, and the tools
# get a `sync -f` of their output inside theirs. Run it on a quiet machine (the load is
# printed): both sides are bound by the disk and by one or two cores.
#
# usage: bench/apply.sh [runs]      BUILD_DIR overrides the build folder (default build),
#                                   WORK_DIR the folder the runs unpack into
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
build=${BUILD_DIR:-build}

bash scripts/install-deps.sh --bench >&2
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DTESSALINE_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j2 --target apply_bench >/dev/null

archive="$build/bench/apply-archive.tar.gz"
stamp="$archive.generator-sha256"
generator_sum=$(sha256sum bench/make_apply_archive.py | cut -d' ' -f1)
if [ ! -f "$archive" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$generator_sum" ]; then
  python3 bench/make_apply_archive.py "$archive"
  echo "$generator_sum" >"$stamp"
fi

work=${WORK_DIR:-$build/bench/apply-work}
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
echo "load_average_1min: $(cut -d' ' -f1 /proc/loadavg)"
"$build/bench/apply_bench" "$archive" "$work" "$runs"
