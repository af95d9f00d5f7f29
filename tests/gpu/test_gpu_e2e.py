#!/usr/bin/env python3
"""End-to-end tests of GPU mining: the real kyv-miner mining KYVHash on OpenCL (PoCL's CPU
device, which the forwarding libOpenCL.so.1 of the backend tests reports as a GPU) against the
local test pool, which checks every share with the library; starting up with two cards of the
scripted CUDA driver (libcuda.so.1) of the backend tests; mining on one card of that driver;
and the table-window tuning on one scripted CUDA card, with the tuning file it writes and the
next start that reads it.

    python3 tests/gpu/test_gpu_e2e.py --miner build/src/kyv-miner \\
        --lib build/kyvhash/libkyvhash.so --cl-forward-dir DIR --fake-cuda LIB [--wine WINE] [unittest args]

Kernel builds are slow on PoCL; its cache (POCL_CACHE_DIR, set by CTest inside the build tree)
makes every run after the first one quick.
"""

import argparse
import json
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
# Shares after a moment: the fake card's launches hash on the host.
WAIT_SHARES = 300.0


def logs(items, text):
    return [e for e in base.miner_events(items, "log") if text in e["message"]]


def before_ready(items):
    """The miner's lines before its first "self-test passed" log line: while the card was still
    getting ready."""
    for i, item in enumerate(items):
        if isinstance(item, dict) and item.get("type") == "log" and \
                "self-test passed" in item.get("message", ""):
            return items[:i]
    return items


CL_FORWARD_DIR = None
FAKE_CUDA = None  # the scripted driver, libcuda.so.1 or nvcuda.dll
WINE = False


def miner_path(path):
    """A host path as the miner sees it: under Wine the host's root is drive Z:."""
    return "Z:" + path.replace("/", "\\") if WINE else path


class GettingReady:
    def assert_getting_ready_quietly(self):
        """No CPU thread runs here, so until the card's kernel passed its self-test nothing
        mines: the miner says so without an error and without claiming the GPU mines."""
        early = before_ready(self.miner_out.snapshot())
        self.assertEqual(base.miner_events(early, "status", state="error"), [])
        self.assertEqual(base.miner_events(early, "pow", devices="gpu"), [])
        self.assertEqual([e for e in base.miner_events(early, "status")
                          if e["message"].startswith("KYVHash: ") and
                          e["state"] != "preparing"], [])


class OpenClMining(GettingReady, base.PoolCase):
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
        self.assert_getting_ready_quietly()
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
        # Their kernels never loaded: neither card was ever announced as mining.
        self.assertEqual(base.miner_events(self.miner_out.snapshot(), "pow", devices="gpu"), [])


class CudaMining(GettingReady, base.PoolCase):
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

    def start_card(self, script=""):
        card = f"{self.CARD};timeline={miner_path(self.timeline)};{script}"
        self.start(difficulty=GPU_EASY, miner_args=["--backend", "cuda"],
                   env={"LD_LIBRARY_PATH": os.path.dirname(FAKE_CUDA), "KYV_FAKE_CUDA": card,
                        "KYV_TUNING_FILE": miner_path(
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
        self.assert_getting_ready_quietly()
        self.assertEqual([e["message"] for e in logs(self.miner_out.snapshot(), "loading the")],
                         [f"[gpu] {self.NAME}: loading the KYVHash kernel, window 16"])
        tables = self.miner_out.wait_for(lambda it: base.miner_events(it, "tables"), 60,
                                         "the tables event")
        self.assertEqual(tables, [{"type": "tables", "gpu": 0, "window": 16, "mib": 288,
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


class CudaTuning(base.PoolCase):
    """The window tuning on one scripted CUDA card beside which only window 18 fits (its 1.0
    GiB of tables and 1 GiB of headroom fit the free memory that window 16's tables and its
    kernels' local memory, 596 MiB at 64 multiprocessors, leave; window 19's do not, nor s17's
    0.3 GiB with the 750 MiB more local memory its larger frames take at 64 multiprocessors),
    with launch times that make 18 clearly faster than 16 at the same launch size and end each
    phase of the measurement (90 s warm-up, 60 s at 16, 30 + 60 s at 18, 30 + 60 s at 16,
    summed launch times) with one launch. The tuning file lives in the test's own folder; a
    second start reads it."""

    # One multiprocessor-wide block a launch: 64 x 1 x 64 = 4,096 nonces, the smallest batch, at
    # both windows (a launch that takes seconds never grows the batch).
    CARD = ("devices=1;name.0=Kyv Tuning Card;attr.0.16=64;occupancy=1;"
            "mem.0=2765214176:4294967296;elapsed=91000;elapsed.18=61000")
    NAME = "CUDA: Kyv Tuning Card"
    LAUNCH = 4096
    # About one nonce in 1,024 is a share: four a launch, far from the 64 a launch's hit buffer
    # holds (an overflow would halve the launches and so change the rates).
    DIFFICULTY = "1/4194304"
    # Preparing window 18 builds its 1.0 GiB of tables on the host.
    SWITCH = 300.0

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="kyv-tuning-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.file = os.path.join(folder, "tuning.json")

    def start_card(self, script, json_mode):
        self.start(difficulty=self.DIFFICULTY, miner_args=["--backend", "cuda"], json=json_mode,
                   env={"LD_LIBRARY_PATH": os.path.dirname(FAKE_CUDA), "KYV_FAKE_CUDA": script,
                        "KYV_TUNING_FILE": miner_path(self.file)})

    def text_line(self, text, timeout=READY):
        return self.miner_out.wait_for(lambda it: [l for l in it if text in l], timeout,
                                       repr(text))

    def shares_after(self, moment, n, timeout=WAIT_SHARES):
        """Waits for n shares accepted at the pool after `moment` (the collectors' clock)."""
        return self.pool_out.wait_for(
            lambda _: len([e for t, e in self.pool_out.timed() if t > moment and
                           isinstance(e, dict) and e.get("event") == "share" and
                           e.get("accepted")]) >= n, timeout, f"{n} shares accepted after {moment}")

    def remembered(self):
        with open(self.file, encoding="utf-8") as f:
            choices = json.load(f)
        self.assertEqual(len(choices), 1, choices)
        key, choice = next(iter(choices.items()))
        self.assertRegex(key, r"^CUDA: Kyv Tuning Card \| 4096 MiB \| driver unknown \| "
                              r"kyv-miner \d+\.\d+\.\d+$")
        return choice

    def stop_miner(self):
        self._stop(self.miner)

    def test_window_18_is_adopted_remembered_and_used_at_the_next_start(self):
        self.start_card(self.CARD, json_mode=True)
        first = self.miner_out.wait_for(lambda it: base.miner_events(it, "tables"), READY,
                                        "the first tables event")[0]
        self.assertEqual(first, {"type": "tables", "gpu": 0, "window": 16, "mib": 288,
                                 "tuning": True, "tried": None, "gain_pct": None})
        final = self.miner_out.wait_for(
            lambda it: base.miner_events(it, "tables")[1:], 3 * self.SWITCH,
            "the tables event that ends the tuning")[0]
        gain = (91 / 61 - 1) * 100
        self.assertEqual({k: v for k, v in final.items() if k != "gain_pct"},
                         {"type": "tables", "gpu": 0, "window": 18, "mib": 992, "tuning": False,
                          "tried": 18})
        self.assertAlmostEqual(final["gain_pct"], gain, places=6)
        adopted_at = [t for t, e in self.miner_out.timed() if e == final][0]
        choice = self.remembered()
        self.assertEqual(list(choice), ["window", "start_rate", "tried", "tried_rate"])
        self.assertEqual((choice["window"], choice["tried"]), (18, 18))
        self.assertAlmostEqual(choice["start_rate"], self.LAUNCH / 91.0, places=6)
        self.assertAlmostEqual(choice["tried_rate"], self.LAUNCH / 61.0, places=6)
        # Mining goes on at 18, and the pool takes what the card finds there.
        self.shares_after(adopted_at, 3)
        self.miner_out.wait_for(
            lambda it: base.miner_events(it, "pow", algo="KYVHash", devices="gpu"), 30,
            "KYVHash mined on the GPU")
        self.assertEqual(base.events(self.pool_out.snapshot(), "share", accepted=False), [])
        self.assertEqual(
            [l for l in self.miner_err.snapshot() if "failed" in l or "could not" in l], [])
        self.assert_only_json_on_stdout()
        self.stop_miner()

        # The next start takes window 18 from the file, without measuring or writing it.
        with open(self.file, "rb") as f:
            written = f.read()
        written_at = os.stat(self.file).st_mtime_ns
        self.start_card(self.CARD, json_mode=False)
        self.text_line(f"[gpu] {self.NAME}: KYVHash window 18 (1.0 GiB of tables) was chosen for "
                       "this card - switching to it")
        ready = self.text_line(f"[gpu] {self.NAME}: KYVHash window 18 ready, self-test passed (",
                               self.SWITCH)[0]
        self.assertRegex(ready, r"self-test passed \(\d+\.\d s\)$")
        switched_at = [t for t, l in self.miner_out.timed() if l == ready][0]
        self.shares_after(switched_at, 3)
        out = self.miner_out.snapshot()
        self.assertEqual([l for l in out if "tuning the KYVHash window" in l], [])
        self.assertEqual(len([l for l in out if "loading the KYVHash kernel" in l]), 1)
        with open(self.file, "rb") as f:
            self.assertEqual(f.read(), written)
        self.assertEqual(os.stat(self.file).st_mtime_ns, written_at)

    def test_a_candidate_that_fails_to_prepare_leaves_16_remembered(self):
        # Every load of window 18's module fails, machine code and PTX text alike.
        self.start_card(self.CARD + ";fail=cuModuleLoadData.kyvhash_w18:0", json_mode=False)
        self.text_line(f"[gpu] {self.NAME}: tuning the KYVHash window - measuring window 18 "
                       "(1.0 GiB of tables, built on the card) against 16 over the next few "
                       "minutes")
        self.stderr_line(f"[gpu] {self.NAME}: switching to KYVHash window 18 failed: could not "
                         "load the KYVHash kernel kyvhash_w18: DriverError(CUDA_ERROR_OUT_OF_"
                         "MEMORY, \"out of memory\")", READY)
        self.text_line(f"[gpu] {self.NAME}: staying at KYVHash window 16")
        # Window 16 prepared again, and mining there.
        again = self.miner_out.wait_for(
            lambda it: [l for l in it if "KYVHash kernel ready - window 16" in l][1:], READY,
            "window 16 prepared again")[0]
        self.shares_after([t for t, l in self.miner_out.timed() if l == again][0], 2)
        self.assertEqual(self.remembered(),
                         {"window": 16, "start_rate": 0, "tried": 18, "tried_rate": 0})
        self.stop_miner()

        # The next start stays at 16 without measuring.
        self.start_card(self.CARD + ";fail=cuModuleLoadData.kyvhash_w18:0", json_mode=False)
        self.text_line(f"[gpu] {self.NAME}: KYVHash window 16 - remembered for this card")
        ready = self.text_line("KYVHash kernel ready - window 16")[0]
        self.shares_after([t for t, l in self.miner_out.timed() if l == ready][0], 2)
        out = self.miner_out.snapshot()
        self.assertEqual([l for l in out if "tuning the KYVHash window" in l], [])
        self.assertEqual([l for l in self.miner_err.snapshot() if "window 18" in l], [])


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
