#!/usr/bin/env bash
# Runs a command with a window manager on the display, as on any desktop: openbox, started on
# DISPLAY and stopped again when the command ends. Run it inside scripts/with-test-session.sh.
#
#   bench/with_window_manager.sh COMMAND…
#
# Why a benchmark needs one: without a window manager, GTK asks the X server on every frame of
# a window whether a window manager has come (a reply it waits for on the window's thread), so
# the window's thread stalls whenever the X server is busy drawing. With one, it asks once.
set -euo pipefail
if ! command -v openbox >/dev/null 2>&1; then
  echo "with_window_manager: openbox is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
# Ready once it has announced itself on the root window (within 5 s).
announced() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for _ in $(seq 1 100); do
  announced && break
  sleep 0.05
done
announced || { echo "with_window_manager: openbox did not start" >&2; exit 1; }
"$@"
