#!/usr/bin/env bash
# Installs what the project needs on Debian 12, builds it, then runs the program or every test.
#   scripts/setup.sh run    build and start tolvo-desktop with the web build that ships with it
#   scripts/setup.sh test   build and run every test (unit, page-script and whole-program), then the unit tests
#                           again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then each
#                           fuzz target for a short while (build-fuzz/, clang with libFuzzer)
# TOLVO_JOBS sets how many compilers and tests run at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
case "$what" in run|test) ;; *) echo "usage: $0 run|test" >&2; exit 2 ;; esac

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev libzip-dev libarchive-dev libsqlite3-dev libidn2-dev
  libfyaml-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format
  python3 xvfb xauth xdotool unzip minisign
  # The approval tests: xprop, a private session bus with a notification service, a close button's message.
  x11-utils dbus python3-gi python3-xlib
  # Passkeys live in the keyring through libsecret; their tests run gnome-keyring and ask it with secret-tool.
  libsecret-1-dev gnome-keyring libsecret-tools
  # The sign-in's loopback test and the peer fault tests run in network namespaces of their own (unshare, ip).
  util-linux iproute2
  # The peer node's QUIC (ngtcp2 on GnuTLS). Its fault tests drop packets there with nftables; Debian's ngtcp2
  # client is the foreign stack that must be refused.
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nftables ngtcp2-client
  # The LAN discovery tests' foreign DNS-SD peer.
  python3-zeroconf
  # Printing renders PDF pages with poppler-glib; its tests read the printed files with poppler's tools. The
  # location comes from GeoClue.
  libpoppler-glib-dev poppler-utils libgeoclue-2-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Page scripts are tested with Node's runner; a machine that has no node gets Debian's. npm installs the outside
# clients that the whole-program tests drive (tests/e2e/package-lock.json).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

jobs=${TOLVO_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

if [ "$what" = run ]; then
  exec build/bin/tolvo-desktop
fi
# The C++ files keep the formatting that .clang-format describes.
find src tests/support tests/e2e/*.cpp bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
(cd tests/e2e && npm ci --no-audit --no-fund)
ctest --test-dir build --output-on-failure -j "$jobs"

# Sanitizer findings abort the test that meets them.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_SANITIZE=ON
cmake --build build-asan -j "$jobs"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTOLVO_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
