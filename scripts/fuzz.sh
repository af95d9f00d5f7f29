#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19 with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for as long as one likes, all at once, keeping what they find:
#   bash scripts/fuzz.sh [SECONDS per target, default 600] [TARGET ...]
# Corpora grow in build/fuzz-corpus/<name>/ (the committed seeds stay as they are); a failing
# input is printed and left in the log folder build/fuzz-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKYV_SANITIZE=ON -DKYV_FUZZ=ON -DKYV_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target fuzz_targets
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi
mkdir -p build/fuzz-logs
pids=()
for name in "${targets[@]}"; do
  mkdir -p "build/fuzz-corpus/$name"
  ASAN_OPTIONS=detect_leaks=0 bash tests/fuzz/run_fuzz.sh "build/fuzz/tests/fuzz/fuzz_$name" \
    "tests/fuzz/seeds/$name" "$seconds" "$PWD/build/fuzz-corpus/$name" \
    >"build/fuzz-logs/$name.log" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  echo "== ${targets[$i]}: $result"
  cat "build/fuzz-logs/${targets[$i]}.log"
done
exit "$status"
