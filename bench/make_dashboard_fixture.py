#!/usr/bin/env python3
"""Builds a stand-in for the dashboard's production build output, for the protocol benchmark.

The real dashboard build is a separate web project, so the benchmark cannot embed it. What
matters for serving speed is its shape: 251 files, seven at the root and the rest under
assets/ with content-hashed names (126 scripts, 3 style sheets, 3 images, 112 WOFF2 fonts),
about 6.9 MB after Brotli quality 11, the largest script about 480 KB of that. This script
rebuilds that shape from real text and fonts that Debian packages install (see
scripts/install-deps.sh), so the Brotli streams behave like real ones: minified JavaScript
and CSS do not compress like random bytes or like repeated filler.

The output depends only on the installed packages: inputs are read in sorted order, nothing
carries a timestamp, and two runs on the same machine give byte-identical folders.

usage: make_dashboard_fixture.py OUT_DIR [--font-cache DIR] [--stamp FILE]
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

JS_ROOT = "/usr/share/javascript"
# The libraries whose scripts make up the chunks, each from the Debian package in the comment.
# Listed rather than globbed, so that another package installed on the machine does not
# change the fixture.
JS_LIBRARIES = [
    "angular.js",    # libjs-angularjs
    "bootstrap4",    # libjs-bootstrap4
    "chart.js",      # libjs-chart.js
    "codemirror",    # libjs-codemirror
    "d3",            # libjs-d3
    "font-awesome",  # fonts-font-awesome
    "highlight.js",  # libjs-highlight.js
    "jquery",        # libjs-jquery
    "jquery-ui",     # libjs-jquery-ui
    "katex",         # libjs-katex
    "leaflet",       # libjs-leaflet
    "moment",        # libjs-moment
    "pdf",           # libjs-pdf
    "popper.js",     # libjs-popper.js
    "sizzle",        # libjs-sizzle
    "sphinxdoc",     # libjs-sphinxdoc
    "three",         # libjs-three
    "underscore",    # libjs-underscore
    "vue",           # libjs-vue
]
FONT_DIRS = {
    "katex": "/usr/share/fonts/truetype/katex",
    "font-awesome": "/usr/share/fonts-font-awesome/fonts",
    "urw": "/usr/share/fonts/opentype/urw-base35",
}
CSS_SOURCES = [
    ["bootstrap4/css/bootstrap.min.css", "font-awesome/css/font-awesome.min.css", "katex/katex.min.css"],
    ["jquery-ui/themes/base/jquery-ui.min.css", "pdf/web/viewer.css"],
    ["codemirror/lib/codemirror.css", "highlight.js/styles/default.css"],
]
SVG_SOURCES = [
    "pdf/web/images/loading.svg",
    "pdf/web/images/annotation-note.svg",
    "pdf/web/images/findbarButton-next.svg",
]

JS_FILES = 126
FONT_FILES = 112
# Uncompressed sizes, cut at the next line or statement end below them. Brotli quality 11
# shrinks this text about 4.7 times, so they give a largest chunk of about 470 KB and 3.5 MB of
# compressed scripts; with 3.3 MB of fonts the whole comes to about 6.9 MB.
APP_CHUNK_BYTES = 2_170_000
OTHER_JS_BYTES = 14_200_000

CHUNK_WORDS = [
    "Activity", "Agent", "Alerts", "Audit", "Auth", "Billing", "Charts", "Connections", "Console",
    "Dashboard", "Devices", "Diagnostics", "Editor", "Events", "Explorer", "Files", "Health",
    "Inbox", "Integrations", "Keys", "Logs", "Members", "Metrics", "Network", "Notifications",
    "Onboarding", "Overview", "Pairing", "Policies", "Profile", "Projects", "Reports", "Search",
    "Sessions", "Settings", "Storage", "Teams", "Terminal", "Timeline", "Tokens", "Usage",
    "Workspaces",
]
CHUNK_KINDS = ["Page", "Panel", "Dialog", "View", "Table"]


def content_hash(data, salt=b""):
    """Eight characters of URL-safe Base64, the way bundlers name their output."""
    digest = hashlib.sha256(salt + data).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii")[:8]


def hashed_name(stem, ext, data, salt=b""):
    return f"{stem}-{content_hash(data, salt)}.{ext}"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def script_pool():
    """Distinct JavaScript texts, one per library file family, minified where a minified copy
    exists (bundler output is minified). Translation tables are left out: hundreds of
    near-identical locale files would make chunks compress far better than real code does.
    Ordered by content hash, so every chunk mixes modules of several libraries the way a
    bundler's chunks do."""
    seen_paths = {}
    for library in JS_LIBRARIES:
        top = os.path.join(JS_ROOT, library)
        if not os.path.isdir(top):
            sys.exit(f"{top} is missing; install the packages of scripts/install-deps.sh")
        for dirpath, dirnames, filenames in os.walk(top, followlinks=True):
            dirnames[:] = sorted(d for d in dirnames if d not in ("i18n", "locale"))
            for name in sorted(filenames):
                if not name.endswith((".js", ".mjs")):
                    continue
                real = os.path.realpath(os.path.join(dirpath, name))
                if os.path.isfile(real):
                    seen_paths.setdefault(real, None)
    by_content = {}
    for real in sorted(seen_paths):
        data = read(real)
        by_content.setdefault(hashlib.sha256(data).digest(), (real, data))
    families = {}
    for real, data in sorted(by_content.values()):
        directory, name = os.path.split(real)
        stem = re.sub(r"\.m?js$", "", name)
        stem = re.sub(r"(\.(min|esm|module|umd|bundle|slim))+$", "", stem)
        families.setdefault((directory, stem), []).append((real, data))
    pool = []
    for key in sorted(families):
        members = families[key]
        minified = [m for m in members if ".min." in os.path.basename(m[0])]
        pick = minified[0] if minified else max(members, key=lambda m: (len(m[1]), m[0]))
        if pick[1].strip():
            pool.append(pick[1])
    return sorted(pool, key=lambda data: hashlib.sha256(data).digest())


class TextStream:
    """Hands out consecutive pieces of the pool, cut at a line or statement end, so that no
    text appears in two output files."""

    def __init__(self, pool):
        self.data = b"\n".join(pool)
        self.pos = 0

    def take(self, size):
        end = min(self.pos + size, len(self.data))
        if end < len(self.data):
            cut = max(self.data.rfind(b"\n", self.pos, end), self.data.rfind(b";", self.pos, end))
            if cut > self.pos + size // 2:
                end = cut + 1
        piece = self.data[self.pos:end]
        if end - self.pos < size // 2:
            sys.exit(f"not enough distinct JavaScript under {JS_ROOT}; install the packages of "
                     "scripts/install-deps.sh")
        self.pos = end
        return piece


def script_sizes():
    """Sizes of the non-App chunks: a few large vendor chunks and a long tail of small route
    chunks, like a code-split single-page application. Largest first, summing to
    OTHER_JS_BYTES."""
    count = JS_FILES - 1
    weights = [1.0 / (rank + 5) ** 1.25 for rank in range(count)]
    scale = OTHER_JS_BYTES / sum(weights)
    return [max(600, int(w * scale)) for w in weights]


def chunk_names(count):
    names = ["index"]
    for kind in CHUNK_KINDS:
        for word in CHUNK_WORDS:
            names.append(word + kind)
    if len(names) < count:
        sys.exit("too few chunk names")
    return names[:count]


def convert_to_woff2(path, cache_dir):
    """woff2_compress of a TrueType or OpenType font, cached by the font's content because
    the tool spends seconds per font."""
    data = read(path)
    key = hashlib.sha256(data).hexdigest()
    cached = os.path.join(cache_dir, key + ".woff2") if cache_dir else None
    if cached and os.path.isfile(cached):
        return read(cached)
    with tempfile.TemporaryDirectory() as tmp:
        ext = os.path.splitext(path)[1]
        source = os.path.join(tmp, "font" + ext)
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run(["woff2_compress", source], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        out = read(os.path.join(tmp, "font.woff2"))
    if cached:
        os.makedirs(cache_dir, exist_ok=True)
        with open(cached + ".tmp", "wb") as f:
            f.write(out)
        os.replace(cached + ".tmp", cached)
    return out


def fonts(cache_dir):
    """(stem, bytes) for 112 WOFF2 fonts: the ones Debian ships as WOFF2, the URW base 35
    converted, then the shipped ones again under other names (as a bundler emits one file per
    unicode-range subset) until the count is reached."""
    for directory in FONT_DIRS.values():
        if not os.path.isdir(directory):
            sys.exit(f"{directory} is missing; install the packages of scripts/install-deps.sh")
    shipped = []
    for family in ("katex", "font-awesome"):
        directory = FONT_DIRS[family]
        for name in sorted(os.listdir(directory)):
            if name.endswith(".woff2"):
                shipped.append((name[:-6], read(os.path.join(directory, name))))
    converted = []
    directory = FONT_DIRS["urw"]
    for name in sorted(os.listdir(directory)):
        if name.endswith(".otf"):
            converted.append((name[:-4], convert_to_woff2(os.path.join(directory, name), cache_dir)))
    result = shipped + converted
    subsets = ["latin-ext", "cyrillic", "greek", "vietnamese"]
    for i in range(max(0, FONT_FILES - len(result))):
        stem, data = shipped[i % len(shipped)]
        result.append((f"{stem}-{subsets[i // len(shipped) % len(subsets)]}", data))
    return result[:FONT_FILES]


def png(width, height):
    """A deterministic RGBA logo: a ring with a soft gradient, compressed like an optimised PNG."""
    rows = []
    cx, cy = (width - 1) / 2, (height - 1) / 2
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            dx, dy = x - cx, y - cy
            r = (dx * dx + dy * dy) ** 0.5 / (width / 2)
            inside = 0.55 < r < 0.92 or r < 0.30
            alpha = 255 if inside else 0
            row += bytes([(40 + x * 180 // width) & 255, (90 + y * 120 // height) & 255,
                          (200 - (x + y) * 60 // (width + height)) & 255, alpha])
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def svg_logo(width, label):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="32" '
            f'viewBox="0 0 {width} 32" fill="none">\n'
            '  <path d="M16 2 29 9.5v13L16 30 3 22.5v-13z" fill="#4f46e5"/>\n'
            '  <path d="M16 8 24 12.5v7L16 24l-8-4.5v-7z" fill="#eef2ff"/>\n'
            + (f'  <text x="38" y="22" font-family="sans-serif" font-size="18" fill="#111827">{label}</text>\n'
               if label else "")
            + "</svg>\n").encode()


def html_page(title, script, style, body):
    return (f"""<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/svg+xml" href="/tessaline.svg" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>{title}</title>
    <script type="module" crossorigin src="/assets/{script}"></script>
    <link rel="stylesheet" crossorigin href="/assets/{style}">
  </head>
  <body>
    {body}
  </body>
</html>
""").encode()


def build(out_dir, font_cache):
    files = {}

    pool = script_pool()
    stream = TextStream(pool)
    app = stream.take(APP_CHUNK_BYTES)
    app_name = hashed_name("App", "js", app)
    files["assets/" + app_name] = app
    script_names = []
    for stem, size in zip(chunk_names(JS_FILES - 1), script_sizes()):
        data = stream.take(size)
        name = hashed_name(stem, "js", data)
        files["assets/" + name] = data
        script_names.append(name)

    style_names = []
    for stem, sources in zip(["index", "App", "Editor"], CSS_SOURCES):
        data = b"\n".join(read(os.path.join(JS_ROOT, s)) for s in sources)
        name = hashed_name(stem, "css", data)
        files["assets/" + name] = data
        style_names.append(name)

    for source in SVG_SOURCES:
        data = read(os.path.join(JS_ROOT, source))
        stem = os.path.splitext(os.path.basename(source))[0]
        files["assets/" + hashed_name(stem, "svg", data)] = data

    for stem, data in fonts(font_cache):
        # The name salts the hash: a subset reused under another name keeps its own file.
        files["assets/" + hashed_name(stem, "woff2", data, stem.encode())] = data

    entry = script_names[0]
    files["index.html"] = html_page("Tessaline", entry, style_names[0], '<div id="root"></div>')
    files["auth.html"] = html_page("Tessaline - Sign in", entry, style_names[0], '<div id="auth"></div>')
    files["loading-preview.html"] = html_page(
        "Tessaline - Loading", entry, style_names[0],
        '<div class="loading"><img src="/tessaline.svg" alt="" width="64" height="64"></div>')
    files["tessaline.svg"] = svg_logo(32, "")
    files["tessaline-full.svg"] = svg_logo(160, "Tessaline")
    files["vite.svg"] = svg_logo(32, "").replace(b"#4f46e5", b"#646cff")
    files["tessaline.png"] = png(256, 256)

    staging = out_dir.rstrip("/") + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    for rel in sorted(files):
        path = os.path.join(staging, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(files[rel])
    shutil.rmtree(out_dir, ignore_errors=True)
    os.replace(staging, out_dir)
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--font-cache", default="")
    parser.add_argument("--stamp", default="")
    args = parser.parse_args()
    files = build(args.out_dir, args.font_cache)
    total = sum(len(v) for v in files.values())
    print(f"dashboard fixture: {len(files)} files, {total} bytes in {args.out_dir}")
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write(f"{len(files)} {total}\n")


if __name__ == "__main__":
    main()
