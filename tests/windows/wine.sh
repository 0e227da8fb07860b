#!/bin/sh
# Runs the Windows test programs under Wine, in a Wine prefix of the build folder's own.
#
#   wine.sh --fresh PREFIX            removes PREFIX and makes a new one (its first start
#                                     takes 7 s or more)
#   wine.sh --stop PREFIX             ends the prefix's wineserver and anything still
#                                     running in the prefix, and removes the prefix
#                                     (about 700 MB)
#   wine.sh PREFIX PROGRAM [ARG...]   runs PROGRAM under Wine
#
# Wine's console messages are off, no display is used (nothing here opens a window), and the
# .NET and HTML engines that a new prefix would offer to download are left out.
set -eu

export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

case "$1" in
  --fresh)
    export WINEPREFIX="$2"
    if [ -d "$WINEPREFIX" ]; then
      # A run that was cut short may have left its wineserver behind.
      wineserver -k 2>/dev/null || true
      wineserver -w || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    wine wineboot.exe --init
    ;;
  --stop)
    export WINEPREFIX="$2"
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k || true
      wineserver -w || true
      rm -rf "$WINEPREFIX"
    fi
    ;;
  *)
    export WINEPREFIX="$1"
    shift
    exec wine "$@"
    ;;
esac
