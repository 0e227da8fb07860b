#!/bin/sh
# The browser binary WebKitWebDriver starts for a test: the hub itself, with its standard
# error stream in the file the test names and its process id written down, so that the test
# can keep the one and wait for the other.
[ -n "$KL_E2E_HUB_PID" ] && echo $$ >"$KL_E2E_HUB_PID"
exec "$KL_HUB_EXECUTABLE" "$@" 2>>"${KL_E2E_HUB_STDERR:-/dev/null}"
