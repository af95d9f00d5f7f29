#!/usr/bin/env bash
# Sets up and builds the miner, starts the local test pool on 127.0.0.1 and runs kyv-miner
# against it in the foreground until Ctrl-C; the pool is stopped on the way out.
#
# Settings (environment): DEMO_PORT (default: a free port), DEMO_THREADS (default: all cores),
# DEMO_DIFFICULTY (share difficulty as a fraction, default 1/1048576: a share every ~4,000
# hashes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --no-windows --no-gui

build=build/release
bash scripts/configure-release.sh
cmake --build "$build" --target kyv-miner kyvhash_shared

miner="$build/src/kyv-miner"
lib="$build/kyvhash/libkyvhash.so"
log="$build/demo-pool.log"

python3 tests/pool/kyv_test_pool.py --host 127.0.0.1 --port "${DEMO_PORT:-0}" --lib "$lib" \
  --difficulty "${DEMO_DIFFICULTY:-1/1048576}" --job-interval 60 >"$log" 2>&1 &
pool_pid=$!

summary() {
  kill "$pool_pid" 2>/dev/null || true
  wait "$pool_pid" 2>/dev/null || true
  local ok bad
  ok=$(grep -c '"event":"share".*"accepted":true' "$log" || true)
  bad=$(grep -c '"event":"share".*"accepted":false' "$log" || true)
  echo
  echo "test pool stopped: it accepted ${ok} share(s) and rejected ${bad}; its log is ${log}"
}
trap summary EXIT

# The pool's first line names its port once the KYVHash tables it checks shares with are built.
port=""
for _ in $(seq 1 300); do
  port=$(head -n 1 "$log" 2>/dev/null | sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p')
  [ -n "$port" ] && break
  if ! kill -0 "$pool_pid" 2>/dev/null; then
    echo "demo: the test pool did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the test pool did not report its port; see $log" >&2
  exit 1
fi

echo "test pool listening on 127.0.0.1:${port} - press Ctrl-C to stop"
threads_args=()
[ -n "${DEMO_THREADS:-}" ] && threads_args=(--threads "$DEMO_THREADS")
# Not exec: the trap above must still stop the pool when the miner ends.
"$miner" --backend cpu --pool "127.0.0.1:${port}" --user kyvDEMOADDRESS.demo \
  --stats-interval 10 "${threads_args[@]}" || true
