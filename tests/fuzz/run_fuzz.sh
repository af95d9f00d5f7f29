#!/usr/bin/env bash
# Runs one fuzz target from its seed corpus for a number of seconds and prints its executions
# per second. New inputs go to a scratch folder, so the committed seeds stay as they are.
#   run_fuzz.sh TARGET SEED_DIR SECONDS [CORPUS_DIR]
set -euo pipefail
target="$(realpath "$1")" seeds="$(realpath "$2")" seconds="$3" corpus="${4:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
[ -n "$corpus" ] || corpus="$scratch/corpus"
mkdir -p "$corpus"
corpus="$(realpath "$corpus")"
cd "$scratch"  # crash files land here and are printed below
status=0
"$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
  "$corpus" "$seeds" >"$scratch/log" 2>&1 || status=$?
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added):' "$scratch/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$scratch/log"
  for f in crash-* leak-* timeout-* oom-*; do
    [ -e "$f" ] && { echo "input $f:"; od -A d -c "$f" | head -n 20; }
  done
fi
exit "$status"
