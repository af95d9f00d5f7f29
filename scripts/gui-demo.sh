#!/usr/bin/env bash
# Opens kyv-miner-gui against the local test pools: sets up and builds what the window needs
# (build/demo, with 127.0.0.1 as the default pool host), starts the PPLNS pool on
# 127.0.0.1:3111 and the solo pool on 127.0.0.1:3112, and opens the window. Closing the window
# ends the pools, and a miner the window left running (the application itself leaves it
# running on purpose). Nothing leaves the machine. The exit status is the window's: non-zero
# when it could not open or crashed.
#
# Settings (environment): DEMO_DIFFICULTY (share difficulty as a fraction, default 1/1048576: a
# share every ~4,000 hashes).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "gui-demo: no display to open the window on (DISPLAY is not set)" >&2
  exit 1
fi

bash scripts/setup.sh --no-windows

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYV_DEFAULT_POOL_HOST=127.0.0.1 \
  >/dev/null
cmake --build "$build" --target kyv-miner-gui kyv-miner kyvhash_shared

lib="$build/kyvhash/libkyvhash.so"
pids=()
gui_group=""
finish() {
  # The window's process group holds the miner it started, if one still runs.
  [ -n "$gui_group" ] && kill -- "-$gui_group" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "gui-demo: test pools stopped; their logs are $build/demo-pool-3111.log and -3112.log"
}
trap finish EXIT

for port in 3111 3112; do
  python3 tests/pool/kyv_test_pool.py --host 127.0.0.1 --port "$port" --lib "$lib" \
    --difficulty "${DEMO_DIFFICULTY:-1/1048576}" --job-interval 60 \
    >"$build/demo-pool-$port.log" 2>&1 &
  pids+=($!)
done

# Each pool's first line says it listens, once the KYVHash tables it checks shares with are built.
for i in 0 1; do
  port=$((3111 + i))
  log="$build/demo-pool-$port.log"
  for _ in $(seq 1 600); do
    grep -q '"event": *"listening"' "$log" 2>/dev/null && break
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "gui-demo: the test pool on port $port did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep -q '"event": *"listening"' "$log" || {
    echo "gui-demo: the test pool on port $port did not report that it listens; see $log" >&2
    exit 1
  }
done

echo "gui-demo: test pools on 127.0.0.1:3111 (PPLNS) and :3112 (solo); enter an address such as"
echo "1KyvTestAddressForTheWindow9abcdef, choose CPU and press Start mining. Close the window to end."
# A process group of its own, so that the miner it starts can be ended with it.
set -m
"$build/src/kyv-miner-gui" &
gui_group=$!
set +m
# The demo ends as the window did: 0 once it was closed, its own code when it could not open
# (it has said why), 128 and the signal's number when a signal ended it.
status=0
wait "$gui_group" || status=$?
if [ "$status" -gt 128 ]; then
  signal="SIG$(kill -l "$((status - 128))")"
  case "$signal" in
    SIGSEGV | SIGBUS | SIGILL | SIGFPE | SIGABRT | SIGTRAP | SIGSYS) what="crashed" ;;
    *) what="was ended" ;;
  esac
  echo "gui-demo: the window $what: kyv-miner-gui ended by signal $((status - 128)) ($signal)" >&2
elif [ "$status" -ne 0 ]; then
  echo "gui-demo: the window ended with exit status $status" >&2
fi
exit "$status"
