#!/usr/bin/env bash
# Builds static GoogleTest and GoogleMock for x86_64-w64-mingw32 from the sources Debian's
# googletest package installs (/usr/src/googletest), the same version the Linux tests use.
#
#   scripts/build-googletest-mingw.sh [DEPS_DIR]    (default: build/deps)
#
# Installs to DEPS_DIR/googletest-mingw (a CMake package GTest) and prints that prefix as its
# last line. Skips everything when that prefix already holds the installed version.
set -euo pipefail
cd "$(dirname "$0")/.."

root="$PWD"
deps="$(mkdir -p "${1:-build/deps}" && cd "${1:-build/deps}" && pwd)"
prefix="$deps/googletest-mingw"
src=/usr/src/googletest
version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)"
stamp="$prefix/.debian-version"

exec 9>"$deps/googletest-mingw.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -f "$prefix/lib/libgtest.a" ]; then
  echo "GoogleTest for Windows: up to date ($version)" >&2
  echo "$prefix"
  exit 0
fi
[ -f "$src/CMakeLists.txt" ] || {
  echo "build-googletest-mingw: $src missing (run scripts/setup.sh)" >&2
  exit 1
}

echo "GoogleTest for Windows: building $version" >&2
build_dir="$deps/googletest-build"
rm -rf "$build_dir" "$prefix"
cmake -S "$src" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
  -Dgtest_disable_pthreads=OFF >"$deps/googletest-configure.log" 2>&1 ||
  { tail -30 "$deps/googletest-configure.log" >&2; exit 1; }
cmake --build "$build_dir" -j "$(nproc)" >"$deps/googletest-build.log" 2>&1 ||
  { tail -30 "$deps/googletest-build.log" >&2; exit 1; }
cmake --install "$build_dir" >/dev/null
echo "$version" >"$stamp"
echo "GoogleTest for Windows: installed to $prefix" >&2
echo "$prefix"
