#!/usr/bin/env python3
"""End-to-end tests of GPU mining: the real kyv-miner mining KYVHash on OpenCL (PoCL's CPU
device, which the forwarding libOpenCL.so.1 of the backend tests reports as a GPU) against the
local test pool, which checks every share with the library; and starting up with two cards of
the scripted CUDA driver (libcuda.so.1) of the backend tests.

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
