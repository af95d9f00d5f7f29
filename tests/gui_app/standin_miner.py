#!/usr/bin/python3
"""A stand-in for kyv-miner beside a copy of the window, for the stress tests.

With --probe it answers the hardware probe as the miner does. Otherwise it reports a mining
status and then, as KYV_STANDIN says:
    steady   a statistics event a second, for ever
    flood    KYV_STANDIN_LINES short log lines as fast as the pipe takes them, then steady
    long     lines of KYV_STANDIN_BYTES bytes each as fast as the pipe takes them, for ever
    stats    KYV_STANDIN_LINES statistics events as fast as the pipe takes them, then steady
It writes its pid to KYV_STANDIN_RECORD/pid-<pid> at start (probe-<pid> for a probe), and how
much of a flood the pipe has taken so far to KYV_STANDIN_RECORD/written-<pid> (lines every
10,000 lines, bytes of the long lines every MiB).
"""

import json
import os
import sys
import time


def event(out, **fields):
    out.write(json.dumps(fields) + "\n")
    out.flush()


def stats(n):
    return dict(type="stats", hashrate=1000.0 + n, hashrate_cpu=1000.0 + n, hashrate_gpu=0,
                accepted=n, rejected=0, stale=0, accepted_per_min=1.0, blocks=0)


class Progress:
    def __init__(self, record, pid):
        self.path = os.path.join(record, f"written-{pid}")

    def note(self, count):
        with open(self.path + ".tmp", "w") as f:
            f.write(str(count))
        os.replace(self.path + ".tmp", self.path)


def flood_lines(out, progress, total, line):
    chunk = []
    for i in range(total):
        chunk.append(line(i))
        if len(chunk) == 1000 or i == total - 1:
            out.write("".join(chunk))
            out.flush()
            chunk = []
        if (i + 1) % 10000 == 0 or i == total - 1:
            progress.note(i + 1)


def long_lines(out, progress, size):
    piece = "x" * (1 << 20)
    written = 0
    while True:
        left = size
        while left > 0:
            n = min(len(piece), left)
            out.write(piece if n == len(piece) else piece[:n])
            out.flush()
            left -= n
            written += n
            progress.note(written)
        out.write("\n")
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
    mode = os.environ.get("KYV_STANDIN")
    progress = Progress(record, pid)
    total = int(os.environ.get("KYV_STANDIN_LINES", "500000"))
    if mode == "flood":
        flood_lines(out, progress, total, lambda i: f"[cpu] flood line {i} of {total}\n")
    elif mode == "stats":
        flood_lines(out, progress, total, lambda i: json.dumps(stats(i)) + "\n")
    elif mode == "long":
        long_lines(out, progress, int(os.environ["KYV_STANDIN_BYTES"]))
    n = 0
    while True:
        n += 1
        event(out, **stats(n))
        time.sleep(1)


if __name__ == "__main__":
    main()
