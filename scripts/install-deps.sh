#!/usr/bin/env bash
# Installs every Debian package the hub, its demo services and its tests need.
# Safe to run again: apt skips what is already there. Needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git
  # libraries the hub links against
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl libarchive-dev
  libsecret-1-dev libsqlite3-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev libidn2-dev
  # the embedded interface (zlib) and the window tests' own X client (libx11)
  zlib1g-dev libx11-dev
  # the start benchmark reads the window's pixels through the shared-memory extension
  libxext-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl zip unzip
  # fuzzing with libFuzzer (clang's fuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev
  # the real window under a virtual display, screenshots, the secret service
  xvfb xauth xdotool imagemagick librsvg2-bin webkit2gtk-driver
  # a window manager for the benchmarks that measure the window's thread, and xprop
  openbox x11-utils
  # a font with Chinese glyphs for the windows of the hub and the demo tools
  fonts-wqy-microhei
  gnome-keyring dbus-x11 libsecret-tools
  # the WebDriver end-to-end suite and the icon set
  nodejs npm
  # the Windows build of the host commands (MinGW-w64) and its tests under Wine
  g++-mingw-w64-x86-64-posix wine wine64
)

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from another repository; only the command matters.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
