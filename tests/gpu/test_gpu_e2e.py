#!/usr/bin/env python3
"""End-to-end tests of GPU mining: the real kyv-miner mining KYVHash on OpenCL (PoCL's CPU
device, which the forwarding libOpenCL.so.1 of the backend tests reports as a GPU) against the
local test pool, which checks every share with the library; starting up with two cards of the
scripted CUDA driver (libcuda.so.1) of the backend tests; and mining on one card of that driver.

    python3 tests/gpu/test_gpu_e2e.py --miner build/src/kyv-miner \\
        --lib build/kyvhash/libkyvhash.so --cl-forward-dir DIR --fake-cuda LIB [--wine WINE] [unittest args]

Kernel builds are slow on PoCL; its cache (POCL_CACHE_DIR, set by CTest inside the build tree)
makes every run after the first one quick.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import test_pool_e2e as base  # noqa: E402

# About one nonce in 64 is a share: a few shares every launch of the smallest batch.
GPU_EASY = "1/268435456"
# Preparing the card (the kernel build on a cold cache, the host tables, the self-test) and the
# first launches.
READY = 900.0


def logs(items, text):
    return [e for e in base.miner_events(items, "log") if text in e["message"]]


CL_FORWARD_DIR = None
FAKE_CUDA = None  # the scripted driver, libcuda.so.1 or nvcuda.dll
WINE = False


class OpenClMining(base.PoolCase):
    def start_gpu(self, *pool_args, env=None):
        self.start(*pool_args, difficulty=GPU_EASY, miner_args=["--backend", "opencl"],
                   env={"LD_LIBRARY_PATH": CL_FORWARD_DIR, **(env or {})})

    def wait_ready(self):
        return self.miner_out.wait_for(lambda it: logs(it, "self-test passed"), READY,
                                       "the card's self-test")

    def test_mines_on_the_card_and_the_pool_accepts(self):
        started = time.monotonic()
        self.start_gpu()
        startup = self.miner_out.wait_for(lambda it: base.miner_events(it, "startup"), 30,
                                          "the start-up event")[0]
        self.assertEqual(startup["backend"], "gpu")
        self.assertEqual(len(startup["gpus"]), 1)
        self.assertRegex(startup["gpus"][0], r"^OpenCL \d+\.\d+: .+")
        self.assertEqual(startup["cpu_threads"], 0)
        self.assertEqual(startup["cpu_fallback_threads"], 0)
        ready = self.wait_ready()[0]["message"]
        self.assertRegex(ready, r"^\[gpu\] OpenCL: .+: KYVHash kernel ready - window 16, "
                                r"self-test passed \(\d+\.\d s\)$")
        loading = logs(self.miner_out.snapshot(), "loading the KYVHash kernel")
        self.assertTrue(loading[0]["message"].endswith(
            ": loading the KYVHash kernel, window 16 - the driver compiles it now, which can "
            "take a minute or more"))
        tables = self.miner_out.wait_for(lambda it: base.miner_events(it, "tables"), 60,
                                         "the tables event")
        self.assertEqual(tables[0], {"type": "tables", "gpu": 0, "window": 16, "mib": 256,
                                     "tuning": False, "tried": None, "gain_pct": None})
        self.miner_out.wait_for(lambda it: logs(it, "hashing - its first launch"), 120,
                                "the first-launch line")
        self.accepted_at_pool(3, timeout=300)
        print(f"\nfirst shares accepted {time.monotonic() - started:.1f} s after the start",
              file=sys.stderr)
        self.miner_out.wait_for(
            lambda it: base.miner_events(it, "pow", algo="KYVHash", devices="gpu"), 30,
            "KYVHash mined on the GPU")
        pool = self.pool_out.snapshot()
        self.assertEqual(base.events(pool, "share", accepted=False), [])
        self.assert_only_json_on_stdout()

    def test_a_card_failing_five_waits_is_reopened(self):
        # The self-test waits for three launches; the waits of the second to sixth mining
        # launches then fail: five in a row, so the card is gone.
        fails = ";".join(f"fail=clWaitForEvents:{n}" for n in range(5, 10))
        self.start_gpu(env={"KYV_CL_FORWARD": fails})
        self.wait_ready()
        self.stderr_line("launches in a row failed - treating the device as gone", READY)
        self.stderr_line("stopped answering - reopening in 5 s (1/5)")
        # Prepared again on the reopened card, and mining again.
        self.miner_out.wait_for(lambda it: len(logs(it, "self-test passed")) >= 2, READY,
                                "the second self-test")
        self.miner_out.wait_for(lambda it: len(logs(it, "hashing - its first launch")) >= 2,
                                120, "the first launch after reopening")
        self.accepted_at_pool(1, timeout=300)


class CudaStartUp(base.PoolCase):
    """Two scripted CUDA cards whose kernels cannot be loaded: the start-up with cards, the
    suggested difficulty they drive, and the stand-by CPU threads mining in their place."""

    def test_cards_start_and_the_cpu_stands_in(self):
        # The driver refuses every module load, machine code and PTX alike.
        cards = "devices=2;name.0=Kyv Card A;name.1=Kyv Card B;fail=cuModuleLoadData:0"
        self.start(miner_args=["--backend", "auto"],
                   env={"LD_LIBRARY_PATH": os.path.dirname(FAKE_CUDA), "KYV_FAKE_CUDA": cards})
        startup = self.miner_out.wait_for(lambda it: base.miner_events(it, "startup"), 30,
                                          "the start-up event")[0]
        self.assertEqual(startup["backend"], "gpu")
        self.assertEqual(startup["gpus"], ["CUDA #0: Kyv Card A", "CUDA #1: Kyv Card B"])
        self.assertEqual(startup["cpu_threads"], 0)
        self.assertGreater(startup["cpu_fallback_threads"], 0)
        suggested = self.pool_out.wait_for(lambda it: base.events(it, "suggest_difficulty"), 30,
                                           "the suggested difficulty")
        self.assertEqual(suggested[0]["params"], [0.0002])  # 100 % x 2 cards x 0.0001
        for name in ("Kyv Card A", "Kyv Card B"):
            self.miner_out.wait_for(lambda it: logs(it, f"[gpu] started: CUDA: {name}"), 60,
                                    f"the worker of {name}")
            self.stderr_line(f"[gpu] CUDA: {name}: KYVHash with window 16 is NOT usable on this "
                             "GPU - ", 120)
        self.miner_out.wait_for(
            lambda it: base.miner_events(it, "pow", algo="KYVHash", devices="cpu"), 60,
            "KYVHash mined on the stand-by CPU threads")
        self.accepted_at_pool(2, timeout=120)
        self.assertIsNone(self.miner.poll())


class CudaMining(base.PoolCase):
    """Mining on one card of the scripted CUDA driver, which runs the kernels of its machine-code
    module on host threads and queues them on its stream as a card does. Its event times are
    scripted (300 ms a launch), so batches stay at one granule (256 nonces); 1 GiB free leaves
    room for no window but 16, so the card does not tune."""

    CARD = ("devices=1;name.0=Kyv Card;attr.0.75=8;attr.0.76=6;attr.0.16=1;occupancy=4;"
            "mem.0=1073741824:2147483648;elapsed=300")
    NAME = "CUDA: Kyv Card"

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.timeline = os.path.join(self.folder, "timeline.txt")

    @staticmethod
    def miner_path(path):
        # Wine shows the host's root as drive Z:.
        return "Z:" + path if WINE else path

    def start_card(self, script=""):
        card = f"{self.CARD};timeline={self.miner_path(self.timeline)};{script}"
        self.start(difficulty=GPU_EASY, miner_args=["--backend", "cuda"],
                   env={"LD_LIBRARY_PATH": os.path.dirname(FAKE_CUDA), "KYV_FAKE_CUDA": card,
                        "KYV_TUNING_FILE": self.miner_path(
                            os.path.join(self.folder, "tuning.json"))})

    def ready_lines(self, n):
        return self.miner_out.wait_for(lambda it: len(logs(it, "self-test passed")) >= n and
                                       logs(it, "self-test passed"), READY,
                                       f"self-test {n} on the card")

    def launches(self):
        """The timeline's launches: (function, count, fields) in the order they ended."""
        if not os.path.exists(self.timeline):
            return []
        out = []
        with open(self.timeline) as f:
            for line in f:
                words = line.split()
                if len(words) == 6 and line.endswith("\n"):
                    fields = dict(w.split("=") for w in words[2:])
                    out.append((words[0], int(words[1]), {k: int(v) for k, v in fields.items()}))
        return out

    def mining_launches(self):
        """The scans after the last self-test: its batch hash comes first, then three scans."""
        items = self.launches()
        batches = [i for i, (fn, _, _) in enumerate(items) if fn == "kyvhash_batch"]
        if not batches:
            return []
        scans = [it for it in items[batches[-1]:] if it[0] == "kyvhash_scan"]
        return scans[3:]

    def test_mines_on_the_card_and_the_pool_accepts(self):
        self.start_card()
        startup = self.miner_out.wait_for(lambda it: base.miner_events(it, "startup"), 30,
                                          "the start-up event")[0]
        self.assertEqual(startup["backend"], "gpu")
        self.assertEqual(startup["gpus"], ["CUDA #0: Kyv Card"])
        self.assertEqual(startup["cpu_threads"], 0)
        ready = self.ready_lines(1)[0]["message"]
        self.assertRegex(ready, rf"^\[gpu\] {self.NAME}: KYVHash kernel ready - window 16, "
                                r"self-test passed \(\d+\.\d s\)$")
        self.assertEqual([e["message"] for e in logs(self.miner_out.snapshot(), "loading the")],
                         [f"[gpu] {self.NAME}: loading the KYVHash kernel, window 16"])
        tables = self.miner_out.wait_for(lambda it: base.miner_events(it, "tables"), 60,
                                         "the tables event")
        self.assertEqual(tables, [{"type": "tables", "gpu": 0, "window": 16, "mib": 256,
                                   "tuning": False, "tried": None, "gain_pct": None}])
        first = self.miner_out.wait_for(lambda it: logs(it, "hashing - its first launch"), 120,
                                        "the first-launch line")
        self.assertEqual(first[0]["message"],
                         f"[gpu] {self.NAME}: hashing - its first launch, 256 nonces, took 300 ms")
        self.accepted_at_pool(3, timeout=300)
        self.miner_out.wait_for(
            lambda it: base.miner_events(it, "pow", algo="KYVHash", devices="gpu"), 30,
            "KYVHash mined on the GPU")

        # Depth 2: each launch is queued while the one before it still runs, so the card never
        # waits for the host. The first few may meet the job's start-up.
        deadline = time.monotonic() + 300
        while len(self.mining_launches()) < 12:
            self.assertLess(time.monotonic(), deadline, "12 mining launches in the timeline")
            self.assertIsNone(self.miner.poll())
            time.sleep(0.2)
        scans = self.mining_launches()
        self.assertTrue(all(count == 256 for _, count, _ in scans))
        steady = scans[3:]
        for (_, _, ended), (_, _, after) in zip(steady, steady[1:]):
            self.assertEqual(ended["next"], 1, scans)
            self.assertLess(after["queued"], ended["end"], scans)
            self.assertGreaterEqual(after["start"], ended["end"], scans)
        gaps = sorted(b["start"] - a["end"] for (_, _, a), (_, _, b) in zip(steady, steady[1:]))
        # From the end of launch k to the queueing of k + 2: waking, collecting, queueing.
        react = sorted(c["queued"] - a["end"]
                       for (_, _, a), (_, _, c) in zip(steady, steady[2:]))
        print(f"\nidle gap between launches: median {gaps[len(gaps) // 2] / 1e3:.0f} us, "
              f"max {gaps[-1] / 1e3:.0f} us; end of launch k to launch k + 2 queued: median "
              f"{react[len(react) // 2] / 1e3:.0f} us, max {react[-1] / 1e3:.0f} us; launch "
              f"{sorted(s['end'] - s['start'] for _, _, s in steady)[len(steady) // 2] / 1e6:.0f}"
              " ms", file=sys.stderr)

        pool = self.pool_out.snapshot()
        self.assertEqual(base.events(pool, "share", accepted=False), [])
        self.assert_only_json_on_stdout()

    def test_a_card_failing_five_waits_is_reopened(self):
        # The self-test's three collects wait twice each (the launch, its hit copy), the first
        # mining collect twice; the waits of the next five collects then fail.
        fails = ";".join(f"fail=cuEventSynchronize:{n}:700" for n in range(9, 14))
        self.start_card(fails)
        self.ready_lines(1)
        self.stderr_line("launches in a row failed - treating the device as gone", READY)
        self.stderr_line("[gpu] CUDA #0: Kyv Card stopped answering - reopening in 5 s (1/5)")
        errors = [l for l in self.miner_err.snapshot() if ": scan error: " in l]
        self.assertEqual(len(errors), 5, errors)
        self.assertTrue(all(l.endswith("synchronize: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, "
                                       "\"an illegal memory access was encountered\")")
                            for l in errors), errors)
        # Prepared again on the reopened card, and mining again.
        self.ready_lines(2)
        self.miner_out.wait_for(lambda it: len(logs(it, "hashing - its first launch")) >= 2,
                                120, "the first launch after reopening")
        shares = len(base.events(self.pool_out.snapshot(), "share", accepted=True))
        self.accepted_at_pool(shares + 1, timeout=300)
        self.assertEqual(base.events(self.pool_out.snapshot(), "share", accepted=False), [])
        self.assertIsNone(self.miner.poll())


def main():
    global CL_FORWARD_DIR, FAKE_CUDA, WINE
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--miner", required=True)
    p.add_argument("--lib", required=True)
    p.add_argument("--cl-forward-dir", required=True)
    p.add_argument("--fake-cuda", required=True)
    p.add_argument("--wine", default="")
    args, rest = p.parse_known_args()
    base.MINER, base.LIB = os.path.abspath(args.miner), os.path.abspath(args.lib)
    CL_FORWARD_DIR, FAKE_CUDA = args.cl_forward_dir, os.path.abspath(args.fake_cuda)
    with tempfile.TemporaryDirectory() as folder:
        if args.wine:
            # Windows finds nvcuda.dll beside the .exe; Wine's opencl.dll reaches the host's
            # libOpenCL.so.1 through LD_LIBRARY_PATH.
            WINE = True
            base.MINER_PREFIX = [args.wine]
            base.MINER = os.path.join(folder, os.path.basename(args.miner))
            shutil.copy(args.miner, base.MINER)
            shutil.copy(FAKE_CUDA, os.path.join(folder, "nvcuda.dll"))
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
