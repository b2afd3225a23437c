#!/usr/bin/env bash
# Builds and runs the protocol benchmark; prints `name: value` lines, the ratio of serving a
# built-in asset to plain Brotli decompression last.
#
# Build-side figures, measured on the dashboard-sized fixture (bench/make_dashboard_fixture.py):
#   - embedding cold: the embedder with an empty compression cache, i.e. Brotli quality 11
#     over every file; cached: the same run again, every stream found in the cache;
#   - compiling the generated table source and linking a tiny program that uses it, with the
#     build's compiler called directly (no ccache, which would hide the cost);
#   - the stripped size of the application without its embedded dashboard.
# The measured serving part runs last; run it on a quiet machine (the load is printed).
#
# usage: bench/protocol.sh [rounds]      BUILD_DIR overrides the build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-15}
build=${BUILD_DIR:-build}

bash scripts/install-deps.sh --bench >&2
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j2 --target protocol_bench tessaline_embed_assets >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
now() { date +%s.%N; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

fixture="$build/bench/dashboard-fixture"
embed() {  # embed NAME: embeds the fixture into $tmp/NAME.{bin,cpp} with the cache $tmp/cache
  "$build/tools/tessaline_embed_assets" --dir "$fixture" --blob "$tmp/$1.bin" --source "$tmp/$1.cpp" \
    --symbol bench_dashboard --quality 11 --cache "$tmp/cache"
}
t0=$(now); embed cold; t1=$(now); embed cached; t2=$(now)
cmp -s "$tmp/cold.bin" "$tmp/cached.bin" || { echo "cached embedding differs from the cold one" >&2; exit 1; }
echo "fixture_embed_cold_s: $(seconds "$t0" "$t1")"
echo "fixture_embed_cached_s: $(seconds "$t1" "$t2")"

cxx=$(cache_value CMAKE_CXX_COMPILER)
flags=(-std=c++20 -O2 -g -DNDEBUG -Isrc)
cat >"$tmp/main.cpp" <<'EOF'
#include "support/embedded.h"
const tessaline::EmbeddedTable& bench_dashboard();
int main() { return bench_dashboard().entries.size() == 251 ? 0 : 1; }
EOF
"$cxx" "${flags[@]}" -c "$tmp/main.cpp" -o "$tmp/main.o"
t0=$(now)
"$cxx" "${flags[@]}" -c "$tmp/cached.cpp" -o "$tmp/table.o"
"$cxx" "$tmp/main.o" "$tmp/table.o" -o "$tmp/table_program"
t1=$(now)
"$tmp/table_program" || { echo "the linked table does not hold the fixture's 251 files" >&2; exit 1; }
echo "embedded_table_compile_link_s: $(seconds "$t0" "$t1")"

# The application without its dashboard: the embedder pulls the blob into .rodata verbatim
# with .incbin (plus at most 16 bytes of alignment and one closing byte), so the stripped
# binary less the blob's size is the application with an empty dashboard, to those 17 bytes.
# The entry table (keys, sizes, MIME types) stays counted: it belongs to the lookup. The blob
# is made again here from the configured dashboard folder with the build's cache (the
# embedder's output is deterministic), rather than looked for in the build tree.
if cmake --build "$build" -j2 --target tessaline >/dev/null 2>&1 && [ -x "$build/tessaline" ]; then
  strip -o "$tmp/tessaline.stripped" "$build/tessaline"
  stripped=$(stat -c %s "$tmp/tessaline.stripped")
  "$build/tools/tessaline_embed_assets" --dir "$(cache_value TESSALINE_DASHBOARD_DIR)" \
    --blob "$tmp/dashboard.bin" --source "$tmp/dashboard.cpp" --symbol builtin_dashboard \
    --quality "$(cache_value TESSALINE_BROTLI_QUALITY)" --cache "$build/asset-cache"
  blob=$(stat -c %s "$tmp/dashboard.bin")
  echo "tessaline_stripped_bytes: $stripped"
  echo "tessaline_builtin_dashboard_blob_bytes: $blob"
  echo "tessaline_stripped_without_dashboard_bytes: $((stripped - blob))"
else
  echo "tessaline_stripped_without_dashboard_bytes: unavailable (the tessaline target did not build)"
fi

echo "load_average_1min: $(cut -d' ' -f1 /proc/loadavg)"
"$build/bench/protocol_bench" "$rounds"
