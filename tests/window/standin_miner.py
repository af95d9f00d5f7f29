#!/usr/bin/python3
"""A stand-in for kyv-miner beside a copy of the window, for the stress tests.

With --probe it answers the hardware probe as the miner does. Otherwise it reports a mining
status and then, as KYV_STANDIN says:
    steady   a statistics event a second, for ever
    flood    KYV_STANDIN_LINES short log lines as fast as the pipe takes them, then steady
It writes its pid to KYV_STANDIN_RECORD/pid-<pid> at start (probe-<pid> for a probe), and how many flood lines the pipe has
taken so far to KYV_STANDIN_RECORD/written-<pid> (every 10,000 lines).
"""

import json
import os
import sys
import time


def event(out, **fields):
    out.write(json.dumps(fields) + "\n")
    out.flush()


def main():
    out = sys.stdout
    record = os.environ["KYV_STANDIN_RECORD"]
    pid = os.getpid()
    if "--probe" in sys.argv:
        open(os.path.join(record, f"probe-{pid}"), "w").close()
        event(out, type="probe", gpus=[], cpu_cores=4)
        return
    with open(os.path.join(record, f"pid-{pid}"), "w") as f:
        f.write(" ".join(sys.argv[1:]))
    event(out, type="status", state="mining", message="stand-in mining")
    if os.environ.get("KYV_STANDIN") == "flood":
        total = int(os.environ.get("KYV_STANDIN_LINES", "500000"))
        chunk = []
        for i in range(total):
            chunk.append(f"[cpu] flood line {i} of {total}\n")
            if len(chunk) == 1000 or i == total - 1:
                out.write("".join(chunk))
                out.flush()
                chunk = []
            if (i + 1) % 10000 == 0 or i == total - 1:
                with open(os.path.join(record, f"written-{pid}.tmp"), "w") as f:
                    f.write(str(i + 1))
                os.replace(os.path.join(record, f"written-{pid}.tmp"),
                           os.path.join(record, f"written-{pid}"))
    n = 0
    while True:
        n += 1
        event(out, type="stats", hashrate=1000.0 + n, hashrate_cpu=1000.0 + n, hashrate_gpu=0,
              accepted=n, rejected=0, stale=0, accepted_per_min=1.0, blocks=0)
        time.sleep(1)


if __name__ == "__main__":
    main()
