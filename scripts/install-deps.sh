#!/usr/bin/env bash
# Installs the Debian packages the build, the application and the tests need; with --bench,
# also those the benchmarks need. Idempotent: does nothing when every package is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libbrotli-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libexpected-dev
  libsecret-1-dev libplist-dev libyaml-dev
  # the status icon's images, decoded and scaled for the panel (also pulled in by GTK)
  libgdk-pixbuf-2.0-dev
  # the updater's minisign signatures
  libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick dbus dbus-x11 gnome-keyring
  # tests/e2e/test_window.py: a real window manager on the test display, and moves and
  # resizes made through it
  openbox xdotool
  python3 curl
  # tests/e2e/fakes: services of the desktop (notifications, the status-icon host) on the test bus, and
  # the probe that reads the clipboard and the Secret Service's items as another program would
  python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 gir1.2-secret-1
  # tests/e2e/test_dashboard.py: a tessaline: link opened the way a browser hands it on
  xdg-utils
  # tests/tools: pgrep finds any supervisor or daemon a launchctl test left behind
  procps
  # tests/e2e/test_notifications.py: a test authority and the release server's certificate
  openssl
  # the application icon rendered from the logo at build time; the Debian package (CPack reads
  # the programs' library dependencies with dpkg-shlibdeps and file); tests/install validates
  # the installed desktop entries and AppStream metadata
  librsvg2-bin dpkg-dev file desktop-file-utils appstream
)
bench_packages=(
  # bench/protocol.sh: the dashboard-sized fixture's scripts, style sheets and fonts,
  # woff2_compress for the fonts, and valgrind for looking into the figures
  woff2 valgrind fonts-katex fonts-font-awesome fonts-urw-base35
  libjs-angularjs libjs-bootstrap4 libjs-chart.js libjs-codemirror libjs-d3 libjs-highlight.js
  libjs-jquery libjs-jquery-ui libjs-katex libjs-leaflet libjs-moment libjs-pdf libjs-popper.js
  libjs-sizzle libjs-sphinxdoc libjs-three libjs-underscore libjs-vue
)
[ "${1:-}" = "--bench" ] && packages+=("${bench_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
