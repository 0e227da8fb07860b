#!/usr/bin/env bash
# One keystroke in the library search with 5,000 tools, in the real window: builds the hub, the
# demo services and the end-to-end suite's npm packages in a build folder (default build/rel,
# a Release build), then runs bench/library_search_latency.cjs (key event → patched page, in
# a private Xvfb session). It prints one line per figure: "<benchmark> <figure> <value> <unit>".
#
#   bench/library_search_latency.sh [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build=build/rel
if [ "${1:-}" = "--build" ]; then build=$2; fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$(nproc)" --target kitelane-hub kitelane-devserver kl_e2e_npm

export KL_HUB_EXECUTABLE="$root/$build/host/kitelane-hub"
export KL_DEVSERVER_EXECUTABLE="$root/$build/devserver/kitelane-devserver"
export KL_E2E_NODE_MODULES="$root/$build/tests/e2e-node/node_modules"
exec bash scripts/with-test-session.sh node bench/library_search_latency.cjs
