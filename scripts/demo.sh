#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project and runs what exists of the hub.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/demo -j "$(nproc)"

echo "The hub executable does not exist yet: so far the project builds its core library and"
echo "its tests. Run ./scripts/test.sh to see them pass."
