#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   format       clang-format 19 over the C and C++ files, no change allowed
#   layers       the includes against the layer table (layers.txt)
#   release      gcc, warnings as errors
#   sanitizer    gcc with AddressSanitizer and UndefinedBehaviorSanitizer, assert() kept on
#   clang        clang 19, warnings as errors, its unit tests
#   thread       gcc with ThreadSanitizer, the tests labelled concurrency
#   fuzz         clang 19 libFuzzer targets (with the sanitizers), a short run of each
#   windows      the MinGW-w64 cross-build, its tests under Wine
# Each part prints its time. KYV_SKIP_WINDOWS=1 leaves the Windows part out.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
run_start=$SECONDS
part_start=$SECONDS
part_name=""

part_times=()

part() {
  if [ -n "$part_name" ]; then
    echo "== ${part_name} took $((SECONDS - part_start)) s"
    part_times+=("${part_name}: $((SECONDS - part_start)) s")
  fi
  part_name="$1"
  part_start=$SECONDS
  [ -n "$part_name" ] && echo "== ${part_name}"
  return 0
}

# The times once more at the end, also when a part fails, so the tail of the log has them all.
cleanups=()
finish() {
  local status=$?
  for cleanup in "${cleanups[@]}"; do eval "$cleanup"; done
  [ -n "$part_name" ] && part_times+=("${part_name}: $((SECONDS - part_start)) s (ended here)")
  echo "== part times"
  printf '  %s\n' "${part_times[@]}"
  echo "== all parts took $((SECONDS - run_start)) s, exit status ${status}"
}
trap finish EXIT

part "set-up"
bash scripts/setup.sh
# Its npm step on a lock of its own, then set-up once more with the registries out of reach:
# the demos run set-up every time, so a second run must install nothing and need no network.
python3 tests/tools/test_setup.py

part "format check"
bash scripts/check-format.sh

part "layer check"
# Includes, link lists and the README's table against layers.txt, and any include that climbs
# with "..", in any source folder; a finding fails the run. The builds below refuse an include
# of a module the target does not link, "module/x.hpp" or <module/x.hpp> (each module sees only
# the include views of what it links), but not a name with ".." steps: the compiler finds
# "../module/x.hpp" from the including file's own folder and <own/../module/x.hpp> through the
# view's link, so this check alone refuses them.
python3 scripts/check-layers.py
# No function body of the kernel text holds a preprocessor conditional, and no conditional
# chooses between whole definitions.
python3 scripts/check-kernel-text.py

part "release build and tests"
bash scripts/configure-release.sh
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

part "sanitizer build and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYV_WERROR=ON \
  -DKYV_SANITIZE=ON -DKYV_DEBUG_CHECKS=ON -DKYV_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE no-sanitize

part "clang build and tests"
CC=clang-19 CXX=clang++-19 cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKYV_WERROR=ON -DKYV_BUILD_BENCH=OFF >/dev/null
cmake --build build/clang -j "$jobs"
# The end-to-end runs and the large-memory tables drive the same program as in the release part
# and take most of its time; here the unit tests check what the other compiler made of the code.
ctest --test-dir build/clang -j "$jobs" --output-on-failure -LE 'e2e|large-memory'

part "thread sanitizer build and concurrency tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYV_WERROR=ON \
  -DKYV_TSAN=ON -DKYV_BUILD_BENCH=OFF >/dev/null
# Only the programs of the tests it runs are built (each such test is named after its program);
# a labelled test of another kind makes it build everything.
mapfile -t tsan_targets < <(python3 scripts/label-targets.py build/tsan concurrency)
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency

part "fuzz targets"
CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKYV_WERROR=ON -DKYV_SANITIZE=ON -DKYV_FUZZ=ON -DKYV_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
# -V shows each target's executions per second; run_fuzz.sh keeps libFuzzer's own log short.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/fuzz -j "$jobs" -L fuzz -V |
  grep -E '^[0-9]+: |tests passed|Test +#'
# No fuzz target needs the window's toolkit: configured where pkg-config finds neither GTK nor
# WebKitGTK, the tree holds every one of them.
bash scripts/check-fuzz-without-toolkit.sh

# Windows: cross-build with MinGW-w64 (static, no DLL beside the executables) and run the tests
# under Wine in a fresh prefix of its own.
if [ "${KYV_SKIP_WINDOWS:-0}" != 1 ]; then
  part "windows cross-build"
  secp_root="$(bash scripts/build-secp256k1-mingw.sh build/deps | tail -n 1)"
  gtest_root="$(bash scripts/build-googletest-mingw.sh build/deps | tail -n 1)"
  cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKYV_WERROR=ON -DKYV_BUILD_BENCH=OFF \
    -DKYV_SECP256K1_ROOT="$secp_root" -DCMAKE_PREFIX_PATH="$gtest_root" \
    -DKYV_LINUX_BUILD="$PWD/build/release" >/dev/null
  cmake --build build/windows -j "$jobs"
  part "windows tests under wine"
  wine_dir="$(mktemp -d)"
  export WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  cleanups+=('wineserver -k >/dev/null 2>&1 || true; rm -rf "$wine_dir"')
  wineboot -i >/dev/null 2>&1
  # A crash ends the process at once instead of starting Wine's debugger, whose dump would
  # bury the crash report's one line.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d no-debugger.exe /f >/dev/null 2>&1
  # Wine serialises much of its work in one wineserver; past a handful of test processes at
  # once it stalls rather than speeds up.
  wine_jobs=$((jobs < 6 ? jobs : 6))
  # Now and then Wine does not start a program at all: its test fails at once having printed
  # nothing. Such a test runs once more, alone; one that printed, timed out or crashed, or fails
  # again, fails the part.
  wine_console="$wine_dir/ctest.log"
  if ! ctest --test-dir build/windows -j "$wine_jobs" --output-on-failure | tee "$wine_console"; then
    silent="$(python3 scripts/silent-failures.py "$wine_console" \
      build/windows/Testing/Temporary/LastTest.log)"
    while read -r number name; do
      echo "== ${name}: no output from Wine, run again"
      ctest --test-dir build/windows -I "${number},${number}" --output-on-failure
    done <<<"$silent"
  fi
fi

part ""
