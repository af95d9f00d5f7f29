#!/usr/bin/env bash
# Configures a fuzz tree in which pkg-config finds neither GTK 3 nor WebKitGTK 4.1, as on a
# machine set up without the desktop application's toolkit (scripts/setup.sh --no-gui), and
# fails unless every fuzz target of tests/fuzz/ is in it all the same: only kyv-miner-gui may be
# left out. It configures and builds nothing else; what the targets compile is the fuzz tree's.
#   check-fuzz-without-toolkit.sh [TREE, default build/fuzz-no-toolkit]
set -euo pipefail
cd "$(dirname "$0")/.."
tree="${1:-build/fuzz-no-toolkit}"
hidden="$(mktemp -d)"
trap 'rm -rf "$hidden"' EXIT
# Every package pkg-config knows but the window's two, the first of a name as pkg-config takes it.
IFS=: read -ra folders <<<"$(pkg-config --variable pc_path pkg-config)"
for folder in "${folders[@]}"; do
  for pc in "$folder"/*.pc; do
    name="$(basename "$pc")"
    if [ -e "$pc" ] && [ ! -e "$hidden/$name" ] &&
      [ "$name" != gtk+-3.0.pc ] && [ "$name" != webkit2gtk-4.1.pc ]; then
      ln -s "$pc" "$hidden/$name"
    fi
  done
done
# A fresh tree: the cache would keep what pkg-config found before.
rm -rf "$tree"
if ! PKG_CONFIG_LIBDIR="$hidden" CC=clang-19 CXX=clang++-19 cmake -S . -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKYV_WERROR=ON -DKYV_SANITIZE=ON -DKYV_FUZZ=ON \
  -DKYV_BUILD_BENCH=OFF >"$hidden/configure.log" 2>&1; then
  cat "$hidden/configure.log"
  exit 1
fi
targets="$(ninja -C "$tree" -t targets all)"
if grep -q '^kyv-miner-gui:' <<<"$targets"; then
  echo "the window's toolkit was found all the same: nothing was checked"
  exit 1
fi
status=0
for source in tests/fuzz/fuzz_*.cpp; do
  target="$(basename "$source" .cpp)"
  if ! grep -q "^${target}:" <<<"$targets"; then
    echo "${target} is left out of a build without GTK and WebKitGTK"
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "every fuzz target is built without GTK and WebKitGTK"
exit "$status"
