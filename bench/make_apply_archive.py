#!/usr/bin/env python3
"""Builds a bundle archive of about 200 MiB for the apply benchmark.

What matters for unpacking speed is the archive's shape: a few thousand files, most of them
text that compresses like real minified JavaScript, CSS and source maps (so the inflater does
the work it does on a real bundle), plus images, fonts and WebAssembly that do not compress at
all. The text is cut from the scripts and style sheets that Debian's libjs-* packages install
(the same packages as the protocol benchmark's fixture, see scripts/install-deps.sh --bench);
the binary files are pseudo-random bytes. Files are added until the gzip output reaches the
target size, so the archive stays just under the download's 209715200-byte cap.

The output depends only on the installed packages and the arguments: a fixed seed, sorted
inputs, no time stamps (gzip mtime 0, entry mtime fixed).

usage: make_apply_archive.py OUT.tar.gz [--target-bytes N]
"""

import argparse
import gzip
import io
import os
import random
import sys
import tarfile

JS_ROOT = "/usr/share/javascript"
JS_LIBRARIES = [
    "angular.js", "bootstrap4", "chart.js", "codemirror", "d3", "highlight.js", "jquery",
    "jquery-ui", "katex", "leaflet", "moment", "pdf", "popper.js", "three", "underscore", "vue",
]
MTIME = 1_767_225_600  # 2026-01-01


class CountingFile(io.RawIOBase):
    """A write-only file that counts what passes through it to the real one."""

    def __init__(self, out):
        self.out = out
        self.count = 0

    def writable(self):
        return True

    def write(self, data):
        self.out.write(data)
        self.count += len(data)
        return len(data)


def text_pool():
    parts = []
    for library in JS_LIBRARIES:
        root = os.path.join(JS_ROOT, library)
        for directory, dirs, files in sorted(os.walk(root)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if name.endswith((".js", ".css")) and os.path.isfile(path):  # links may dangle
                    with open(path, "rb") as f:
                        parts.append(f.read())
    pool = b"\n".join(parts)
    if len(pool) < 4 << 20:
        sys.exit(f"make_apply_archive: only {len(pool)} bytes of JavaScript under {JS_ROOT}; "
                 "run scripts/install-deps.sh --bench")
    return pool


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--target-bytes", type=int, default=200 * 1024 * 1024 - 2 * 1024 * 1024)
    args = parser.parse_args()

    rng = random.Random(20260101)
    pool = text_pool()

    def slice_of(size):
        start = rng.randrange(0, len(pool) - size) if size < len(pool) else 0
        return pool[start:start + size]

    def text_file(index):
        kind = rng.choices(["js", "map", "css", "json", "html"], weights=[60, 25, 8, 5, 2])[0]
        size = int(min(2_500_000, max(800, rng.lognormvariate(11.2, 1.2))))
        tag = f"{index:05d}{rng.getrandbits(32):08x}"
        if kind == "map":
            body = slice_of(size).decode("latin-1").replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            mappings = "".join(rng.choices("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/;,",
                                           k=size // 8))
            data = ('{"version":3,"file":"chunk-%s.js","sources":["src/chunk-%s.ts"],"sourcesContent":["%s"],'
                    '"mappings":"%s"}' % (tag, tag, body, mappings)).encode("latin-1")
            return f"assets/chunk-{tag}.js.map", data
        if kind == "html":
            return f"pages/page-{tag}.html", b"<!doctype html><meta charset=utf-8><script>" + slice_of(size) + b"</script>"
        if kind == "json":
            return f"locales/messages-{tag}.json", b'{"messages":"' + slice_of(size).replace(b'"', b"'") + b'"}'
        prefix = b"/* chunk " + tag.encode() + b" */\n"
        return f"assets/{kind}/chunk-{tag}.{kind}", prefix + slice_of(size)

    def binary_file(index):
        kind = rng.choices(["png", "webp", "woff2", "wasm"], weights=[40, 30, 25, 5])[0]
        size = int(min(6_000_000, max(2_000, rng.lognormvariate(11.8, 1.1))))
        return f"assets/media/{kind}-{index:05d}.{kind}", rng.randbytes(size)

    with open(args.out + ".part", "wb") as raw:
        counter = CountingFile(raw)
        with gzip.GzipFile(fileobj=counter, mode="wb", compresslevel=6, mtime=0) as gz:
            with tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                def add(name, data, mode=0o644):
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    info.mtime = MTIME
                    info.mode = mode
                    tar.addfile(info, io.BytesIO(data))

                add("index.html", b"<!doctype html><html><head><meta charset=utf-8><title>Dashboard</title>"
                    b"<script type=module src=/assets/js/main.js></script></head><body><div id=app></div></body></html>")
                add("manifest.webmanifest", b'{"name":"Dashboard","start_url":"/"}')
                files = 2
                unpacked = 0
                # About one byte in five of the archive is incompressible media.
                while counter.count < args.target_bytes:
                    name, data = binary_file(files) if rng.random() < 0.07 else text_file(files)
                    add(name, data)
                    files += 1
                    unpacked += len(data)
    os.replace(args.out + ".part", args.out)
    print(f"{args.out}: {files} files, {unpacked} bytes unpacked, {os.path.getsize(args.out)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
