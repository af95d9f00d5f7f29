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

# Windows: cross-build with MinGW-w64 (static, no DLL beside the executables) and run the tests
# under Wine in a fresh prefix of its own. KYV_SKIP_WINDOWS=1 leaves this part out.
if [ "${KYV_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== windows cross-build"
  win_start=$SECONDS
  secp_root="$(bash scripts/build-secp256k1-mingw.sh build/deps | tail -n 1)"
  gtest_root="$(bash scripts/build-googletest-mingw.sh build/deps | tail -n 1)"
  cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKYV_WERROR=ON -DKYV_BUILD_BENCH=OFF \
    -DKYV_SECP256K1_ROOT="$secp_root" -DCMAKE_PREFIX_PATH="$gtest_root" \
    -DKYV_LINUX_BUILD="$PWD/build/release" >/dev/null
  cmake --build build/windows -j "$jobs"
  echo "== windows tests under wine"
  wine_dir="$(mktemp -d)"
  export WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$wine_dir"' EXIT
  wineboot -i >/dev/null 2>&1
  # A crash ends the process at once instead of starting Wine's debugger, whose dump would
  # bury the crash report's one line.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d no-debugger.exe /f >/dev/null 2>&1
  ctest --test-dir build/windows -j "$jobs" --output-on-failure
  echo "== windows part took $((SECONDS - win_start)) s"
fi
