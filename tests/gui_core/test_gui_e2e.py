#!/usr/bin/env python3
"""The host core end to end: the console host (the window's stand-in, speaking the bridge as
JSON lines) with the real kyv-miner and the test pool.

    test_gui_e2e.py --host console_host --miner kyv-miner --pool-script kyv_test_pool.py \
        --lib libkyvhash.so [--wine WINE] [unittest arguments]
"""

import argparse
import glob
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
ADDRESS = "1" + "k" * 25
RIG = 'my "rig" caf\u00e9 \u20ac\\'  # spaces, quotes, non-ASCII and a trailing backslash
EASY = "1/134217728"
LIMIT = 120.0


def wine():
    return [ARGS.wine] if ARGS.wine else []


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("KYV_")}
    env["LC_ALL"] = "C.UTF-8"
    env.update(extra)
    return env


class Lines:
    """Every stdout line of a process, parsed as JSON, for waiting on."""

    def __init__(self, stream):
        self.items = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            try:
                item = json.loads(raw.decode("utf-8"))
            except ValueError:
                item = {"unparsed": raw.decode("utf-8", "replace")}
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()

    def wait_for(self, predicate, what, timeout=LIMIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [i for i in self.items if predicate(i)]
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; saw:\n" +
                                         "\n".join(str(i)[:300] for i in self.items[-30:]))
                self.cond.wait(left)


class HostCase(unittest.TestCase):
    def start_host(self, beside=None, env=None, leak=None):
        cmd = [*wine(), ARGS.host, "--beside", beside or os.path.dirname(os.path.abspath(ARGS.miner))]
        if leak:
            cmd += ["--leak-fd", leak]
        self.host = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env or clean_env())
        self.out = Lines(self.host.stdout)
        self.next_id = 0
        self.addCleanup(self._stop, self.host)

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def call(self, command, args=None):
        self.next_id += 1
        call_id = self.next_id
        line = json.dumps({"id": call_id, "command": command, "args": args or {}}) + "\n"
        self.host.stdin.write(line.encode("utf-8"))
        self.host.stdin.flush()
        reply = self.out.wait_for(lambda i: i.get("id") == call_id, f"the answer to {command}")[0]
        return reply

    def events(self, name, predicate=lambda p: True, what=None):
        return self.out.wait_for(lambda i: i.get("event") == name and predicate(i.get("payload")),
                                 what or name)

    def start_pool(self):
        self.pool = subprocess.Popen(
            [sys.executable, ARGS.pool_script, "--port", "0", "--lib", ARGS.lib, "--difficulty",
             EASY], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop, self.pool)
        self.pool_out = Lines(self.pool.stdout)
        return self.pool_out.wait_for(lambda i: i.get("event") == "listening", "the pool")[0]["port"]

    def opts(self, **changes):
        opts = {"address": ADDRESS, "rig": RIG, "mode": "pplns", "pool": "", "hardware": "gpu",
                "intensity": 100}
        opts.update(changes)
        return {"opts": opts}


class Mining(HostCase):
    def test_start_events_share_and_stop(self):
        port = self.start_pool()
        leak = tempfile.NamedTemporaryFile(prefix="kyv-leak-")
        self.addCleanup(leak.close)
        # Automatic hardware finds no card here and mines on two CPU threads from the variable.
        self.start_host(env=clean_env(KYV_THREADS="2"), leak=leak.name)
        self.assertEqual(self.call("is_mining"), {"id": 1, "ok": False})
        reply = self.call("start_mining", self.opts(pool=f" 127.0.0.1:{port} "))
        self.assertEqual(reply.get("ok", reply), None)
        for kind in ("startup", "status", "stats"):
            self.events("miner-event", lambda p, k=kind: isinstance(p, dict) and p.get("type") == k,
                        f"a {kind} event")
        startup = self.events("miner-event", lambda p: p.get("type") == "startup")[0]["payload"]
        self.assertEqual(startup["version"], os.environ["EXPECTED_KYV_VERSION"])
        auth = self.pool_out.wait_for(lambda i: i.get("event") == "authorize", "authorize")[0]
        self.assertEqual(auth["user"], f"{ADDRESS}.{RIG}")
        self.pool_out.wait_for(lambda i: i.get("event") == "share" and i.get("accepted"),
                               "an accepted share")
        self.events("miner-event", lambda p: p.get("type") == "share" and p.get("accepted"),
                    "the miner's share event")

        pid = self.miner_pid()
        if pid is not None:
            fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
            self.assertNotIn(os.path.realpath(leak.name), fds.values())
            for fd in ("0", "1", "2"):
                self.assertTrue(fds[fd].startswith("pipe:"), fds)

        self.assertEqual(self.call("start_mining", self.opts()).get("error"), "Already mining")
        self.assertEqual(self.call("stop_mining").get("ok", "x"), None)
        self.assertEqual(self.call("is_mining").get("ok"), False)
        stopped = self.events("miner-stopped")
        self.assertEqual(stopped[0]["payload"], 1)
        if pid is not None:
            deadline = time.monotonic() + LIMIT
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "the miner is still there")

    def miner_pid(self):
        if ARGS.wine:
            return None
        for task in os.listdir(f"/proc/{self.host.pid}/task"):
            with open(f"/proc/{self.host.pid}/task/{task}/children") as f:
                for pid in f.read().split():
                    with open(f"/proc/{pid}/cmdline", "rb") as c:
                        if b"kyv-miner" in c.read().split(b"\0")[0]:
                            return int(pid)
        self.fail("no miner process under the host")

    def test_refused_arguments(self):
        # The miner refuses a bad variable with its usage text and status 2.
        self.start_host(env=clean_env(KYV_THREADS="lots"))
        reply = self.call("start_mining", self.opts(pool="127.0.0.1:9"))
        self.assertEqual(reply.get("ok", reply), None)
        stopped = self.events("miner-stopped")
        self.assertEqual(stopped[0]["payload"], 2)
        logs = [i for i in self.out.items if i.get("event") == "miner-log"]
        self.assertTrue(any("threads" in l["payload"]["text"].lower() for l in logs), logs)
        self.assertEqual(self.call("is_mining").get("ok"), False)


class Commands(HostCase):
    def test_probe(self):
        self.start_host()
        reply = self.call("probe_hardware")
        probe = reply.get("ok")
        self.assertIsInstance(probe, dict, reply)
        self.assertEqual(probe["type"], "probe")
        self.assertIsInstance(probe["gpus"], list)
        self.assertGreaterEqual(probe["cpu_cores"], 1)

    def test_missing_miner(self):
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        self.start_host(beside=empty.name)
        self.assertTrue(self.call("start_mining", self.opts())["error"]
                        .startswith("could not start the miner: "))
        self.assertTrue(self.call("probe_hardware")["error"].startswith("probe failed: "))
        self.assertEqual(self.call("is_mining").get("ok"), False)

    def test_settings_in_the_application_data_folder(self):
        config = tempfile.TemporaryDirectory()
        self.addCleanup(config.cleanup)
        self.start_host(env=clean_env(XDG_CONFIG_HOME=config.name))
        settings = {"rig": RIG, "address": ADDRESS, "hw": "cpu", "mode": "solo",
                    "intensity": "55"}
        self.assertEqual(self.call("save_settings", {"settings": settings}).get("ok", "x"), None)
        self.assertEqual(self.call("load_settings").get("ok"), settings)
        if ARGS.wine:
            prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
            pattern = os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local",
                                   "app.kyvpool.miner", "settings.json")
        else:
            pattern = os.path.join(config.name, "app.kyvpool.miner", "settings.json")
        files = glob.glob(pattern)
        self.assertEqual(len(files), 1, pattern)
        with open(files[0], encoding="utf-8") as f:
            self.assertEqual(json.load(f), settings)
        if ARGS.wine:
            os.remove(files[0])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--miner", required=True)
    parser.add_argument("--pool-script", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--wine", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
