#!/usr/bin/env bash
# Fails when a C or C++ file of the tree, or a GPU kernel text (*.cl, formatted as C++ like the
# host code that compiles it), differs from what clang-format 19 makes of it.
# With --fix it rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run -Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.cl' ':!:gui/web/**' |
  xargs -0 clang-format-19 --style=file "${mode[@]}"
