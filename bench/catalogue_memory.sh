#!/usr/bin/env bash
# The memory of the hub's own process with and without a synced catalogue of 1,000 tools (the
# catalogue of bench/start_bench.sh: the demo tools and 997 generated ones). Run it inside
# scripts/with-test-session.sh; it needs port 3008 free (where the demo build looks for its
# services):
#
#   bench/catalogue_memory.sh BUILD_DIR [ROUNDS]
#
# Each round starts the hub in a new home once (to write its state and caches), then again
# without a catalogue service and reads the process's /proc/PID/smaps_rollup 10 s after exec,
# then once more with kitelane-devserver serving the 1,000 tools and reads it 4 s after the
# activity log says the list synced. Prints per start: "<kind> pss_kib=… anon_kib=…
# synced_ms=…|-". The process alone, without its web process: the web process's PSS varies
# by tens of MiB from one start to the next, which hides a difference of a few MiB.
set -euo pipefail
build=$1
rounds=${2:-3}
hub="$build/host/kitelane-hub"
devserver="$build/devserver/kitelane-devserver"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/kitelane-catalogue-memory.XXXXXX)
source "$here/catalogue_server.sh"
trap 'stop_server; rm -rf "$work"' EXIT

make_catalogue || { echo "catalogue_memory: could not make the 1,000-tool catalogue" >&2; exit 1; }

# start_hub HOME: starts the hub with HOME and the XDG folders inside HOME; sets hub_pid.
start_hub() {
  local home=$1
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" "$hub" >/dev/null 2>&1 &
  hub_pid=$!
}
stop_hub() {
  kill "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
}
sample() {  # kind synced
  local pss anon
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$hub_pid/smaps_rollup")
  anon=$(awk '/^Pss_Anon:/ {print $2}' "/proc/$hub_pid/smaps_rollup")
  echo "$1 pss_kib=$pss anon_kib=$anon synced_ms=$2"
}

for round in $(seq 1 "$rounds"); do
  home="$work/home-$round"
  mkdir -p "$home"
  start_hub "$home"
  sleep 6
  stop_hub

  start_hub "$home"
  sleep 10
  sample second -
  stop_hub

  if ! start_server 3008 --catalog "$work/catalog"; then
    echo "catalogue_memory: the devserver could not listen on 127.0.0.1:3008" >&2
    exit 1
  fi
  state="$home/.local/share/com.kitelane.hub/local-state.json"
  started=$(date +%s%3N)
  start_hub "$home"
  synced=-
  for _ in $(seq 1 300); do
    sleep 0.1
    if grep -q "Tool list synced with 1000 tools" "$state" 2>/dev/null; then
      synced=$(($(date +%s%3N) - started))
      break
    fi
  done
  sleep 4
  sample catalogue "$synced"
  stop_hub
  stop_server
done
