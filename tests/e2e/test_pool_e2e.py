#!/usr/bin/env python3
"""End-to-end tests: the real kyv-miner (CPU backend) against the local test pool.

    python3 tests/e2e/test_pool_e2e.py --miner build/src/kyv-miner \
        --lib build/kyvhash/libkyvhash.so [unittest arguments, e.g. -k Reconnect]

The pool checks every share with its own header code and the library's KYVHash, so an accepted
share proves the miner built coinbase, merkle root and header correctly.
"""

import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
POOL = os.path.join(HERE, "..", "pool", "kyv_test_pool.py")
MINER = None
MINER_PREFIX = []  # e.g. ["wine"] for a Windows build
LIB = None

# How long a test waits for what it expects. On a machine loaded by other work a miner can take
# half a minute to its first share; a wait ends as soon as the event comes, so only a failure
# pays the whole limit.
WAIT = 120.0

# Share difficulty 2^-27: about one hash in 32 is a share, a few shares a second on two threads.
EASY = "1/134217728"


_prctl = ctypes.CDLL(None).prctl  # looked up here: a forked child must not load anything


def die_with_parent():
    """Runs in each child before exec: the kernel kills it when this test process dies, so a
    test killed on a time-out leaves no miner or pool behind."""
    PR_SET_PDEATHSIG = 1
    _prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL))


class Collector:
    """Reads a process's output lines on a thread and lets tests wait for them."""

    def __init__(self, stream, parse_json):
        self.items = []
        self.cond = threading.Condition()
        self.parse_json = parse_json
        self.stream = stream
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def close(self):
        """After the process ended: finish reading and close the pipe."""
        self.thread.join(5)
        self.stream.close()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            item = line
            if self.parse_json:
                try:
                    item = json.loads(line)
                except ValueError:
                    item = {"unparsed": line}
            with self.cond:
                self.items.append((time.monotonic(), item))
                self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return [item for _, item in self.items]

    def timed(self):
        with self.cond:
            return list(self.items)

    def wait_for(self, predicate, timeout=WAIT, what="condition"):
        """Waits until predicate(list of items) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate([item for _, item in self.items])
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; saw:\n" +
                                         "\n".join(str(i) for _, i in self.items[-30:]))
                self.cond.wait(left)


def events(items, name, **fields):
    return [e for e in items if isinstance(e, dict) and e.get("event") == name and
            all(e.get(k) == v for k, v in fields.items())]


def miner_events(items, type_, **fields):
    return [e for e in items if isinstance(e, dict) and e.get("type") == type_ and
            all(e.get(k) == v for k, v in fields.items())]


class PoolCase(unittest.TestCase):
    """Starts one pool and one miner per test and stops both afterwards."""

    def start(self, *pool_args, difficulty=EASY, threads=2, miner_args=None, env=None, json=True):
        """Starts the pool, then the miner against it: in JSON mode (its standard output read as
        events) or, with json=False, in text mode (read as lines)."""
        self.pool = subprocess.Popen(
            [sys.executable, POOL, "--port", "0", "--lib", LIB, "--difficulty", difficulty,
             *pool_args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        self.pool_out = Collector(self.pool.stdout, parse_json=True)
        # Cleanups run last-registered first: stop the process, then close its pipes.
        self.addCleanup(self.pool_out.close)
        self.addCleanup(self._stop, self.pool)
        listening = self.pool_out.wait_for(lambda it: events(it, "listening"), WAIT, "the pool")
        port = listening[0]["port"]
        if miner_args is None:
            miner_args = ["--backend", "cpu", "--threads", str(threads)]
        self.miner = subprocess.Popen(
            [*MINER_PREFIX, MINER, *miner_args, "--pool", f"127.0.0.1:{port}", "--user", "kyvTESTADDRESS.rig1",
             *(["--json"] if json else []), "--stats-interval", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**self._clean_env(), **(env or {})},
            preexec_fn=die_with_parent)
        self.miner_out = Collector(self.miner.stdout, parse_json=json)
        self.miner_err = Collector(self.miner.stderr, parse_json=False)
        self.addCleanup(self.miner_out.close)
        self.addCleanup(self.miner_err.close)
        self.addCleanup(self._stop, self.miner)

    @staticmethod
    def _clean_env():
        # The miner reads KYV_* variables (any letter case); none may leak in from outside.
        return {k: v for k, v in os.environ.items() if not k.upper().startswith("KYV_")}

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def accepted_at_pool(self, n, timeout=WAIT, **fields):
        return self.pool_out.wait_for(
            lambda it: len(events(it, "share", accepted=True, **fields)) >= n and
            events(it, "share", accepted=True, **fields), timeout, f"{n} accepted shares")

    def stderr_line(self, text, timeout=WAIT):
        return self.miner_err.wait_for(lambda it: [l for l in it if text in l], timeout,
                                       repr(text))

    def assert_only_json_on_stdout(self):
        for item in self.miner_out.snapshot():
            self.assertNotIn("unparsed", item)
            self.assertIn("type", item)


class Mining(PoolCase):
    def test_shares_are_found_and_accepted(self):
        self.start()
        self.miner_out.wait_for(
            lambda it: miner_events(it, "status", state="mining", message="authorized - mining"),
            what="the authorised status")
        self.accepted_at_pool(3)
        self.miner_out.wait_for(lambda it: len(miner_events(it, "share", accepted=True)) >= 3,
                                what="the miner's accepted share events")
        pool = self.pool_out.snapshot()
        self.assertEqual(events(pool, "share", accepted=False), [])
        self.assertEqual(events(pool, "foreign_share"), [])
        self.assertEqual(len(events(pool, "connected")), 1)
        submits = [e for e in events(pool, "request") if e["method"] == "mining.submit"]
        self.assertEqual([e["id"] for e in submits][:3], [100, 101, 102])
        self.assert_only_json_on_stdout()

    def test_block_candidates_are_reported(self):
        # Network target 0x207fffff: almost every share is also a block candidate.
        self.start("--nbits", "207fffff")
        blocks = self.pool_out.wait_for(lambda it: events(it, "share", accepted=True, block=True),
                                        what="a block share")
        found = self.miner_out.wait_for(lambda it: miner_events(it, "block"), what="block event")
        self.assertRegex(found[0]["hash"], "^[0-9a-f]{64}$")
        pool_hashes = {e["hash"] for e in events(self.pool_out.snapshot(), "share")}
        self.assertIn(found[0]["hash"], pool_hashes)  # the miner's hash text is the pool's
        self.assertTrue(blocks)

    def test_jobs_of_other_proofs_of_work_are_not_mined(self):
        self.start("--algo", "sha256d")
        self.stderr_line("[miner] SHA256d: NOT mining - the job's version lacks bit 11 (0x800)")
        self.miner_out.wait_for(lambda it: miner_events(it, "pow", algo="SHA256d", devices="none"),
                                what="the pow event")
        time.sleep(1.0)
        submits = [e for e in events(self.pool_out.snapshot(), "request")
                   if e["method"] == "mining.submit"]
        self.assertEqual(submits, [])

    def test_round_trip_time_is_measured(self):
        self.start("--delay-answers", "0.2")
        stats = self.miner_out.wait_for(
            lambda it: [e for e in miner_events(it, "stats") if e["pool_rtt_ms"] is not None],
            what="a stats event with a round-trip time")
        self.assertGreaterEqual(stats[0]["pool_rtt_ms"], 200.0)
        self.assertLess(stats[0]["pool_rtt_ms"], 5000.0)

    def test_new_job_replaces_the_old_one(self):
        self.start("--new-job-after-shares", "2")
        jobs = self.pool_out.wait_for(lambda it: len(events(it, "job")) >= 2 and events(it, "job"),
                                      what="a second job")
        old, new = jobs[0]["job_id"], jobs[1]["job_id"]
        self.accepted_at_pool(3, job_id=new)
        switched = [t for t, e in self.pool_out.timed()
                    if isinstance(e, dict) and e.get("event") == "job" and e["job_id"] == new][0]
        late_old = [e for t, e in self.pool_out.timed()
                    if isinstance(e, dict) and e.get("event") == "share" and
                    e["job_id"] == old and t > switched + 1.0]
        self.assertEqual(late_old, [], "work on the replaced job went on")
        # Whatever still arrived for the old job was answered as stale and counted so.
        stale = events(self.pool_out.snapshot(), "share", job_id=old, accepted=False)
        for e in stale:
            self.assertEqual(e["error"][0], 21)
        if stale:
            self.miner_out.wait_for(lambda it: miner_events(it, "share", accepted=False,
                                                            stale=True), what="a stale event")


class Reconnecting(PoolCase):
    def test_reconnects_with_backoff_after_the_pool_closes(self):
        self.start("--close-after-shares", "1")
        self.pool_out.wait_for(lambda it: len(events(it, "connected")) >= 3, WAIT,
                               "three connections")
        self.stderr_line("[pool] connection error: pool closed the connection - reconnecting in 1s")
        self.stderr_line("[pool] connection error: pool closed the connection - reconnecting in 2s")
        t = [t for t, e in self.pool_out.timed()
             if isinstance(e, dict) and e.get("event") in ("closed", "connected")]
        kinds = [e["event"] for _, e in self.pool_out.timed()
                 if isinstance(e, dict) and e.get("event") in ("closed", "connected")]
        self.assertEqual(kinds[:4], ["connected", "closed", "connected", "closed"])
        self.assertGreaterEqual(t[2] - t[1], 0.9)  # waited 1 s
        self.assertGreaterEqual(t[4] - t[3], 1.9)  # then 2 s
        self.miner_out.wait_for(
            lambda it: miner_events(it, "status", state="connecting",
                                    message="connection lost, retrying in 2s"),
            what="the retry status")

    def test_shares_of_a_lost_connection_never_reach_the_next(self):
        # Shares come fast (about every other hash) and the pool drops the connection after
        # each accepted one, so workers are mid-pass on the old job when it goes.
        self.start("--close-after-shares", "1", difficulty="1/2147483648", threads=4)
        self.pool_out.wait_for(lambda it: len(events(it, "connected")) >= 3, WAIT,
                               "three connections")
        self.accepted_at_pool(2)
        self.assertEqual(events(self.pool_out.snapshot(), "foreign_share"), [])

    def test_client_reconnect(self):
        self.start("--reconnect-after-shares", "1")
        self.pool_out.wait_for(lambda it: events(it, "reconnect_sent"), what="the request")
        self.stderr_line("[pool] connection error: reconnect requested - reconnecting in 1s")
        self.pool_out.wait_for(lambda it: len(events(it, "authorize", ok=True)) >= 2,
                               what="a second authorisation")

    def test_rejected_authorization(self):
        self.start("--reject-authorize")
        self.stderr_line('[pool] AUTHORIZATION REJECTED: [24,"Unauthorized worker",null]')
        self.stderr_line("[pool] connection error: authorize - reconnecting in 1s")
        self.miner_out.wait_for(
            lambda it: miner_events(
                it, "status", state="error",
                message='pool rejected the address: [24,"Unauthorized worker",null]'),
            what="the error status")
        self.pool_out.wait_for(lambda it: len(events(it, "authorize", ok=False)) >= 2,
                               what="a second attempt")


class HostilePool(PoolCase):
    def test_the_pool_sees_the_miners_name_and_version(self):
        self.start()
        startup = self.miner_out.wait_for(lambda it: miner_events(it, "startup"),
                                          what="the start-up event")
        subscribe = self.pool_out.wait_for(lambda it: events(it, "subscribe"),
                                           what="the subscription")
        self.assertEqual(subscribe[0]["params"], ["kyv-miner/" + startup[0]["version"]])

    def test_requests_that_carry_ids_are_requests(self):
        # set_difficulty arrives with id 2 and notify with id 1: still obeyed, and the session
        # neither fails the authorisation nor the subscription.
        self.start("--ids-on-requests")
        self.accepted_at_pool(2)
        errors = [l for l in self.miner_err.snapshot() if "connection error" in l]
        self.assertEqual(errors, [])

    def test_unknown_and_repeated_answers_do_not_count(self):
        # The pool ends the first connection after its fourth accepted share, so both counts
        # of that connection are final once the miner reports the loss: counted while shares
        # still flow, one side can be a share ahead of the other.
        self.start("--unknown-ids", "--close-after-shares", "4")
        lost = lambda it: [i for i, e in enumerate(it) if isinstance(e, dict) and
                           e.get("type") == "status" and
                           str(e.get("message", "")).startswith("connection lost")]
        at = self.miner_out.wait_for(lost, what="the lost connection")[0]
        mine = len(miner_events(self.miner_out.snapshot()[:at], "share", accepted=True))
        first = self.pool_out.wait_for(lambda it: events(it, "closed"), what="the closed connection")
        pool = len(events(self.pool_out.snapshot(), "share", accepted=True, conn=first[0]["conn"]))
        self.assertEqual(pool, 4)
        self.assertEqual(mine, pool)  # each share answered three times: counted once

    def test_overlong_line_ends_the_session(self):
        self.start("--overlong-line")
        self.stderr_line("[pool] connection error: the pool sent a line longer than we accept"
                         " - reconnecting in 1s")
        self.pool_out.wait_for(lambda it: len(events(it, "connected")) >= 2, what="a reconnect")

    def test_deeply_nested_line_is_ignored(self):
        self.start("--deep-line")
        self.pool_out.wait_for(lambda it: events(it, "deep_line_sent"), what="the line")
        self.accepted_at_pool(3)
        self.assertIsNone(self.miner.poll())
        self.assertEqual(len(events(self.pool_out.snapshot(), "connected")), 1)


def main():
    global MINER, LIB
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--miner", required=True)
    p.add_argument("--lib", required=True)
    args, rest = p.parse_known_args()
    MINER, LIB = os.path.abspath(args.miner), os.path.abspath(args.lib)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
