#!/usr/bin/env bash
# The long forms of the reliability proofs, outside .ci/run (docs/reliability.md lists the
# figures). Builds what it needs in $BUILD (default build/long, optimised, warnings as errors).
#
#   bash tests/long/run.sh kills   [N]   N kills of each writer (default 10,000)
#   bash tests/long/run.sh flips   [N]   N flips of package and signature per scheme (1,000,000)
#   bash tests/long/run.sh fuzz    [S]   S seconds per fuzz target, two at a time (3,600)
#   bash tests/long/run.sh archives [R]  the hostile archive cases R times over (20)
#   bash tests/long/run.sh servers [R]   the hostile server cases R times over (10)
#   bash tests/long/run.sh all
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=${BUILD:-build/long}
what=${1:-all}
count=${2:-}

configure() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_WARNINGS_AS_ERRORS=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "$@"
}

run_kills() {
  configure kl_long_kill_loop kl_crash_writer
  "$build/tests/long/kl_long_kill_loop" --kills "${1:-10000}"
}
run_flips() {
  configure kl_long_bit_flips
  "$build/tests/long/kl_long_bit_flips" --flips "${1:-1000000}"
}
run_fuzz() {
  bash scripts/fuzz.sh "${1:-3600}" 2
}
run_archives() {
  configure install_files_tests
  "$build/tests/install_files_tests" --gtest_filter='*Hostile*:*Unportable*' \
    --gtest_repeat="${1:-20}" --gtest_brief=1
}
run_servers() {
  configure hostile_server_tests
  bash scripts/with-test-session.sh "$build/tests/hostile_server_tests" \
    --gtest_repeat="${1:-10}" --gtest_brief=1
}

case "$what" in
  kills) run_kills "$count" ;;
  flips) run_flips "$count" ;;
  fuzz) run_fuzz "$count" ;;
  archives) run_archives "$count" ;;
  servers) run_servers "$count" ;;
  all) run_kills; run_flips; run_archives; run_servers; run_fuzz ;;
  *) echo "usage: tests/long/run.sh kills|flips|fuzz|archives|servers|all [COUNT]" >&2; exit 64 ;;
esac
