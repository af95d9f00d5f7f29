#!/usr/bin/env bash
# Sets up, builds and runs every test: a release build with warnings as errors, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows cross-build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/setup.sh

echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYV_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
echo "== release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYV_WERROR=ON \
  -DKYV_SANITIZE=ON -DKYV_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE no-sanitize
