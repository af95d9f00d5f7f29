#!/usr/bin/env python3
"""Records the event lines of the real kyv-miner against the project's test pool, as the page's
live-statistics tests replay them (fixtures/miner-recording.jsonl).

The miner mines on two CPU threads with --json and one statistics line a second; the pool sends
easy shares (a few a minute) and a new job every few shares, so the recording holds the event
types startup, status, pow, newblockheight, stats and share (it fails without one of them).
Re-record after the miner's events change:

    python3 gui/web/test/record_miner.py --miner build/release/src/kyv-miner \\
        --lib build/release/kyvhash/libkyvhash.so
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
POOL = os.path.join(HERE, "..", "..", "..", "tests", "pool", "kyv_test_pool.py")
# What the page's tests replay from the recording.
EXPECTED_TYPES = {"startup", "status", "pow", "newblockheight", "stats", "share"}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--miner", required=True)
    p.add_argument("--lib", required=True, help="the library's shared build, for the pool's checks")
    p.add_argument("--lines", type=int, default=40)
    p.add_argument("--out", default=os.path.join(HERE, "fixtures", "miner-recording.jsonl"))
    p.add_argument("--timeout", type=float, default=300)
    args = p.parse_args()

    pool = subprocess.Popen(
        [sys.executable, POOL, "--port", "0", "--lib", args.lib, "--difficulty", "1/1048576",
         "--new-job-after-shares", "4"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    miner = None
    try:
        port = json.loads(pool.stdout.readline())["port"]
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("KYV_")}
        miner = subprocess.Popen(
            [args.miner, "--backend", "cpu", "--threads", "2", f"--pool=127.0.0.1:{port}",
             "--user", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq.recorder", "--json",
             "--stats-interval", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        lines = []
        deadline = time.monotonic() + args.timeout
        while len(lines) < args.lines and time.monotonic() < deadline:
            line = miner.stdout.readline()
            if not line:
                break
            json.loads(line)  # only event lines go to standard output with --json
            lines.append(line.rstrip("\n"))
        if len(lines) < args.lines:
            sys.exit(f"record_miner: only {len(lines)} of {args.lines} lines before the miner ended")
        missing = EXPECTED_TYPES - {json.loads(l)["type"] for l in lines}
        if missing:
            sys.exit(f"record_miner: no {', '.join(sorted(missing))} event in {len(lines)} lines; "
                     "the recording is left as it was (more --lines?)")
        with open(args.out, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        kinds = sorted({json.loads(l)["type"] for l in lines})
        print(f"record_miner: {len(lines)} lines ({', '.join(kinds)}) in {args.out}")
    finally:
        for proc in (miner, pool):
            if proc is not None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
