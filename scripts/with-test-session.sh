#!/usr/bin/env bash
# Runs a command inside the private desktop session the tests need:
#   - a fresh HOME with its own XDG folders, so no test touches the user's data;
#   - an Xvfb display (DISPLAY) for the real window;
#   - a private D-Bus session bus with an unlocked gnome-keyring, for the Secret Service.
# Everything started here is stopped when the command ends.
set -euo pipefail

session_dir=$(mktemp -d /tmp/kitelane-test-session.XXXXXX)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$session_dir"
}
trap cleanup EXIT

export HOME="$session_dir/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$session_dir/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display number itself and writes it to the given descriptor.
exec 3>"$session_dir/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$session_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$session_dir/display" ] && break
  sleep 0.1
done
if [ ! -s "$session_dir/display" ]; then
  echo "with-test-session: Xvfb did not start" >&2
  cat "$session_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$session_dir/display")"
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1

# The keyring needs a non-empty password to create its login collection without a prompt.
# The keyring daemon leaves when its session bus closes.
status=0
dbus-run-session -- bash -c '
  eval "$(printf "kitelane-test" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL
  exec "$@"
' kitelane-session "$@" || status=$?
exit $status
