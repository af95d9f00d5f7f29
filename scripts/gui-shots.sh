#!/usr/bin/env bash
# Rebuilds the screenshots of the real kyv-miner-gui window: build/gui-shots/window-idle.png,
# window-mining.png (after two or more statistics and an accepted share) and
# window-mining-de.png (German figures), by running the window's WebDriver groups that take
# them against the real miner and the test pools. Needs root (the groups run in network
# namespaces of their own).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --no-windows
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
ctest --test-dir build/release -R '^window_(Open|FullRun|Locale)$' -j 3 --output-on-failure
ls -l build/gui-shots/window-*.png
