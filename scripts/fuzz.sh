#!/usr/bin/env bash
# Fuzzes the parsers and the package placement with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: builds the fuzz targets with clang in build/fuzz (only what they
# need), then runs each for SECONDS, JOBS at a time, starting from the seed corpora in
# tests/fuzz/corpus. Prints runs and executions per second per target; any finding (a crash, a
# sanitizer report, a broken property, a time-out) fails the script, its input kept in
# build/fuzz/findings/.
#
#   bash scripts/fuzz.sh [SECONDS] [JOBS] [TARGET…]
#     SECONDS  per target (default 60; the long run is 3600)
#     JOBS     targets at a time (default 2)
#     TARGET   manifest local_state account signature route archive (default: all)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-60}
jobs=${2:-2}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(manifest local_state account signature route archive)
fi

build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_FUZZ=ON -DKL_BUILD_TESTS=OFF -DKL_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}"

mkdir -p "$build/work" "$build/findings" "$build/logs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1
  local work="$build/work/$t"
  mkdir -p "$work"
  local max_len
  case "$t" in
    archive) max_len=65536 ;;
    manifest) max_len=8192 ;;
    *) max_len=4096 ;;
  esac
  # New inputs go to the work folder; the seeds in the repository stay as they are. The
  # processor time the target used is kept too: on a shared machine executions per second of
  # processor time say more about the target than per second of the clock.
  local status=ok
  local TIMEFORMAT='%U %S'
  { time "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=30 -rss_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$build/findings/$t-" \
      "$work" "tests/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || status=FINDING; } \
    2>"$build/logs/$t.cpu"
  echo "$status" >"$build/logs/$t.status"
}
export -f run_one
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-12s %12s %8s %10s %10s %14s  %s\n' target runs seconds exec/s cpu-s exec/cpu-s result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  cpu=$(awk 'NF == 2 { printf "%d", $1 + $2 }' "$build/logs/$t.cpu" 2>/dev/null)
  result=$(cat "$build/logs/$t.status")
  rate="-"
  cpu_rate="-"
  if [ -n "$runs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ]; then rate=$((runs / secs)); fi
  if [ -n "$runs" ] && [ -n "$cpu" ] && [ "$cpu" -gt 0 ]; then cpu_rate=$((runs / cpu)); fi
  printf '%-12s %12s %8s %10s %10s %14s  %s\n' "$t" "${runs:--}" "${secs:--}" "$rate" \
    "${cpu:--}" "$cpu_rate" "$result"
  if [ "$result" != ok ]; then
    status=1
    echo "--- $t: the end of its log ($log)"
    tail -n 40 "$log"
  fi
done
exit $status
