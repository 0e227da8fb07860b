#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the hub and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/demo -j "$(nproc)" --target kitelane-hub

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run this from a desktop" >&2
  echo "session, or for a look without one: xvfb-run -a build/demo/host/kitelane-hub" >&2
  exit 1
fi
echo "Starting Kitelane Hub. For now it shows its boot screen: the interface that replaces it"
echo "arrives in a later stage. Close the window to end."
exec build/demo/host/kitelane-hub
