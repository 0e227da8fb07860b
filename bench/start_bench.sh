#!/usr/bin/env bash
# The hub's start against its floor, in the test session's kind of desktop (an X display, a
# session bus, an unlocked keyring). Run it inside scripts/with-test-session.sh (bench/run does):
#
#   bench/start_bench.sh BUILD_DIR [ROUNDS]
#
# Each round starts, one after the other:
#   floor   bench/floor_window showing a static copy of the settled home screen
#           (bench/home_snapshot, markup and styles inline) in a bare GTK 3 + WebKitGTK window;
#   fresh   the hub in a new, empty home;
#   second  the hub again in that same home (its state, web view profile and caches written).
# bench/window_ready times each from just before exec: first paint (the first frame that is not
# one plain colour) and settled (the last change before the window stays still for 1.5 s), and
# the PSS of the process tree 6 s after exec for the floor and the second start.
# Prints one line per run: "start <kind> <first_paint_ms> <settled_ms> <pss_kib|->".
set -euo pipefail
build=$1
rounds=${2:-10}
hub="$build/host/kitelane-hub"
work=$(mktemp -d /tmp/kitelane-start-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/bench/home_snapshot" "$work/home.html"

# "mapped=… first_paint=… settled=… [pss_kib=…]" → "first settled pss"
fields() {
  local line=$1 first settled pss
  first=$(sed -n 's/.*first_paint=\([0-9.]*\).*/\1/p' <<<"$line")
  settled=$(sed -n 's/.*settled=\([0-9.]*\).*/\1/p' <<<"$line")
  pss=$(sed -n 's/.*pss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  echo "${first:-none} ${settled:-none} ${pss:--}"
}

run_hub() {  # home kind [window_ready options]
  local home=$1 kind=$2
  shift 2
  local line
  line=$(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    "$build/bench/window_ready" "$@" -- "$hub" 2>/dev/null || true)
  echo "start $kind $(fields "$line")"
}

for round in $(seq 1 "$rounds"); do
  line=$("$build/bench/window_ready" --pss-at 6000 -- "$build/bench/floor_window" "$work/home.html" 2>/dev/null || true)
  echo "start floor $(fields "$line")"
  home="$work/home-$round"
  mkdir -p "$home"
  run_hub "$home" fresh
  run_hub "$home" second --pss-at 6000
done
