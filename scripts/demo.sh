#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the hub and its demo services, and runs both:
# kitelane-devserver on 127.0.0.1:3008 (the demo catalogue and packages the demo build points
# at) and the hub's window. Closing the window ends the demo services too.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/demo -j "$(nproc)" --target kitelane-hub kitelane-devserver

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run this from a desktop" >&2
  echo "session, or for a look without one: xvfb-run -a $0" >&2
  exit 1
fi

log=$(mktemp /tmp/kitelane-demo-devserver.XXXXXX)
devserver_pid=""
cleanup() {
  if [ -n "$devserver_pid" ]; then
    kill "$devserver_pid" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

# Accounts and feedback tickets are kept across demo runs, in the build folder; staff replies
# are added with the admin commands printed below.
accounts="$root/build/demo/demo-accounts.sqlite"
build/demo/devserver/kitelane-devserver --port 3008 --account-db "$accounts" >"$log" 2>&1 &
devserver_pid=$!
# The server prints one line once it listens.
for _ in $(seq 1 100); do
  grep -q '"listening"' "$log" && break
  if ! kill -0 "$devserver_pid" 2>/dev/null; then
    echo "demo: the demo services did not start (is port 3008 taken?):" >&2
    cat "$log" >&2
    devserver_pid=""
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '"listening"' "$log"; then
  echo "demo: the demo services did not answer in time" >&2
  exit 1
fi

echo "Demo services on http://127.0.0.1:3008. Starting Kitelane Hub; the sync button and F5"
echo "sync the demo catalogue. Close the window to end."
echo "Register in the hub's account entry and file feedback; then, as the service's staff:"
echo "  build/demo/devserver/kitelane-devserver admin list  --db $accounts"
echo "  build/demo/devserver/kitelane-devserver admin reply --db $accounts --ticket FT-… --content \"谢谢反馈\""
echo "  build/demo/devserver/kitelane-devserver admin close --db $accounts --ticket FT-… --reason \"已修复\""
status=0
build/demo/host/kitelane-hub || status=$?
exit $status
