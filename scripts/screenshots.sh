#!/usr/bin/env bash
# Pictures of every view of the hub at the window widths 1120, 1080, 960, 760 and 560 px, for
# review. Builds the hub, the demo services and the end-to-end suite's npm packages in a build
# folder (default build/dev), then, in a private test session (Xvfb, D-Bus, keyring), starts
# the demo services and the hub, brings the hub into realistic states (a synced catalogue, a
# tool installed and opened, one downloading, one failed on its signature) and saves the
# pictures as PNG files.
#
#   scripts/screenshots.sh [--build DIR] [--out DIR] [-- OPTIONS for tests/e2e/screenshots.cjs]
#
# The pictures go to tests/e2e/artifacts/screenshots/ (ignored by git) unless --out says
# otherwise.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build=build/dev
out="$root/tests/e2e/artifacts/screenshots"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "screenshots: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$(nproc)" --target kitelane-hub kitelane-devserver kl_e2e_npm

export KL_HUB_EXECUTABLE="$root/$build/host/kitelane-hub"
export KL_DEVSERVER_EXECUTABLE="$root/$build/devserver/kitelane-devserver"
export KL_E2E_NODE_MODULES="$root/$build/tests/e2e-node/node_modules"
rm -rf "$out"
exec bash scripts/with-test-session.sh node tests/e2e/screenshots.cjs --out "$out" "${extra[@]}"
