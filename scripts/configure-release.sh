#!/usr/bin/env bash
# Configures build/release, the one release tree that scripts/demo.sh and scripts/test.sh
# share. Both take this one configuration, so running one after the other rebuilds nothing the
# first built.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYV_WERROR=ON >/dev/null
