#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test of the project:
#   1. a build with warnings as errors, running unit, integration and end-to-end tests;
#   2. the Windows build of the host commands and platform seams (MinGW-w64), whose tests
#      run under Wine (docs/windows.md);
#   3. a build with AddressSanitizer + UndefinedBehaviorSanitizer, running the unit and
#      integration tests;
#   4. a clang build of the fuzz targets, each fuzzed for 60 s, two at a time (scripts/fuzz.sh;
#      docs/reliability.md has the long runs).
# Benchmarks are built (so they keep compiling) but not run; see docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
jobs=$(nproc)

# Both builds keep line tables only (-g1): stack traces still name functions, files and lines,
# and the two build folders stay near 2 GB together instead of several times that.
df -h . | tail -n 1 | awk '{print "== free disk before the builds: " $4}'

echo "== build: warnings as errors"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build/ci -j "$jobs"
echo "== tests: warnings-as-errors build"
bash scripts/with-test-session.sh ctest --test-dir build/ci --output-on-failure -j "$jobs"

echo "== build: Windows (MinGW-w64), for the host commands and platform seams"
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cmake --build build/windows -j "$jobs"
echo "== tests: Windows build under Wine"
ctest --test-dir build/windows --output-on-failure -j "$jobs" -L windows

echo "== build: ASan + UBSan"
# -O1, as the sanitizers' authors advise: the tests run faster and the binaries are half the
# size of an -O0 build, and every report still carries a full stack.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKL_WARNINGS_AS_ERRORS=ON \
  -DKL_SANITIZE=ON -DKL_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build build/asan -j "$jobs"
echo "== tests: sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/with-test-session.sh ctest --test-dir build/asan --output-on-failure -j "$jobs" \
  -L 'unit|integration'
echo "== fuzzing: 60 s per target, two at a time"
bash scripts/fuzz.sh 60 2
echo "== all tests passed"
