#!/usr/bin/env python3
"""The real kyv-miner-gui.exe under Wine: against a stand-in of the web-view library that
records what the window asks of it and calls the bound function as the page would (StandIn),
and against the real libwebview.dll, which finds no WebView2 runtime under Wine (RealLibrary).

    wine_window.py --wine WINE --gui kyv-miner-gui.exe --miner kyv-miner.exe \
        --standin standin-webview.dll --standin-miner standin-miner.exe --library libwebview.dll \
        --bridge bridge.js --pool-script kyv_test_pool.py --lib libkyvhash.so GROUP

Each case copies the programs into a folder of its own, with the library under its real name.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
LIMIT = 120.0
ADDRESS = "1" + "k" * 25
RIG = "wine-window"
EASY = "1/134217728"
REFUSAL = json.dumps("not the application's page")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("KYV_")}
    env.update(LC_ALL="C.UTF-8", KYV_GUI_NO_DIALOGS="1")
    env.update(extra)
    return env


def app_data():
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local"))
    found = [f for f in found if not f.split(os.sep)[-3] == "Public"]
    assert len(found) == 1, found
    return os.path.join(found[0], "app.kyvpool.miner")


def processes_running(path_part):
    """Pids of processes whose command line names `path_part` (Wine shows the Windows path)."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if path_part in cmdline:
            pids.append(int(pid))
    return pids


# The host core's end-to-end tests wait on lines the same way.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui_core"))
from test_gui_e2e import Lines  # noqa: E402


class Waiter(Lines):
    """Lines that the test adds itself (the page's deliveries)."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.items = []
        self.cond = threading.Condition()

    def add(self, item):
        with self.cond:
            self.items.append(item)
            self.cond.notify_all()


class Folder:
    """A folder with copies of the window, the miner (or `miner` in its place) and one library
    named libwebview.dll."""

    def __init__(self, case, library, miner=None):
        self.path = tempfile.mkdtemp(prefix="kyv-wine-window-")
        case.addCleanup(shutil.rmtree, self.path, True)
        shutil.copy(ARGS.gui, os.path.join(self.path, "kyv-miner-gui.exe"))
        shutil.copy(miner or ARGS.miner, os.path.join(self.path, "kyv-miner.exe"))
        if library:
            shutil.copy(library, os.path.join(self.path, "libwebview.dll"))
        # Whatever of this folder still runs when the case ends (a miner the window left).
        case.addCleanup(self.kill_all)

    def kill_all(self):
        for pid in processes_running(os.path.basename(self.path)):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def miners(self):
        """Pids of the miners started from this folder (Wine shows their Windows path)."""
        name = os.path.basename(self.path)
        return processes_running(name + "\\kyv-miner.exe") + processes_running(name + "/kyv-miner.exe")

    def run(self, env, timeout):
        return subprocess.run([ARGS.wine, os.path.join(self.path, "kyv-miner-gui.exe")],
                              capture_output=True, timeout=timeout, env=env)


class Window:
    """kyv-miner-gui.exe on the stand-in: its records, and the page's side of the channel."""

    def __init__(self, case, miner=None, **env):
        self.case = case
        self.folder = Folder(case, ARGS.standin, miner)
        server = socket.create_server(("127.0.0.1", 0))
        case.addCleanup(server.close)
        # A file, not a pipe: a miner the window leaves running may hold the window's streams.
        self.stderr = tempfile.TemporaryFile()
        case.addCleanup(self.stderr.close)
        self.proc = subprocess.Popen(
            [ARGS.wine, os.path.join(self.folder.path, "kyv-miner-gui.exe")],
            stdout=subprocess.DEVNULL, stderr=self.stderr,
            env=clean_env(KYV_STANDIN_PORT=str(server.getsockname()[1]), **env))
        case.addCleanup(self._stop)
        server.settimeout(LIMIT)
        self.conn, _ = server.accept()
        case.addCleanup(self.conn.close)
        self.records = Lines(self.conn.makefile("rb"))
        self.records.wait_for(lambda r: r.get("fn") == "run", "the window's main loop")
        init = [r for r in self.records.items if r.get("fn") == "init"]
        case.assertEqual(len(init), 1, self.records.items)
        self.token, self.url = bridge_values(init[0]["js"])
        self.next_id = 0
        self.events = Waiter()
        self.pulling = False

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def send(self, command):
        self.conn.sendall((json.dumps(command) + "\n").encode("utf-8"))

    def post(self, *args, raw=None, name="__kyvHostPost"):
        """Calls the function bound as `name` with `args` (or the arguments' JSON text `raw`);
        the id."""
        self.next_id += 1
        call_id = f"c{self.next_id}"
        self.send({"op": "call", "name": name, "id": call_id,
                   "args": raw if raw is not None else json.dumps(args)})
        return call_id

    def answer(self, call_id, timeout=LIMIT):
        found = self.records.wait_for(lambda r: r.get("fn") == "return" and r["id"] == call_id,
                                      f"the answer to {call_id}", timeout)
        self.case.assertEqual(len(found), 1, found)
        self.case.assertTrue(found[0]["main"], "answered off the main thread")
        return found[0]

    def call(self, message):
        """One message of the bridge with the right token: the reply object."""
        answer = self.answer(self.post(self.token, json.dumps(message)))
        self.case.assertEqual(answer["status"], 0, answer)
        return json.loads(json.loads(answer["result"]))

    def invoke(self, command, args=None):
        return self.call({"call": "invoke", "command": command, "args": args or {}})

    def pull_events(self):
        """Takes the deliveries as the bridge does, one request at a time, into self.events."""

        def pull():
            while True:
                try:
                    reply = self.call({"call": "events", "page": "wine-page"})
                except (AssertionError, OSError):
                    return
                if reply.get("ok") is None:
                    return
                for event, payload in reply["ok"]:
                    self.events.add({"event": event, "payload": payload})

        threading.Thread(target=pull, daemon=True).start()


def bridge_values(script):
    """The token and page address the window put into the bridge script, found by matching the
    script against its template with the placeholders as the only free parts."""
    with open(ARGS.bridge, encoding="utf-8") as f:
        template = f.read()
    assert "@KYV_BRIDGE_TOKEN@" in template and "@KYV_PAGE_URL@" in template, ARGS.bridge
    seen = {}

    def group(name):
        if name in seen:
            return f"(?P={name})"
        seen[name] = True
        return f"(?P<{name}>[^\"'`]*)"

    pattern = ""
    for part in re.split(r"(@KYV_BRIDGE_TOKEN@|@KYV_PAGE_URL@|@KYV_GUI_VERSION@)", template):
        if part == "@KYV_BRIDGE_TOKEN@":
            pattern += group("token")
        elif part == "@KYV_PAGE_URL@":
            pattern += group("url")
        elif part == "@KYV_GUI_VERSION@":
            pattern += r"[0-9.]+"
        else:
            pattern += re.escape(part)
    match = re.fullmatch(pattern, script, re.S)
    assert match is not None, "the init script is not the bridge with its placeholders filled"
    return match["token"], match["url"]


class StandIn(unittest.TestCase):
    def test_start_up_order_sizes_and_bridge(self):
        window = Window(self)
        calls = [r for r in window.records.items]
        names = [r["fn"] for r in calls]
        self.assertEqual(names[0], "create")
        self.assertEqual(calls[0]["debug"], 0)
        self.assertIn("set_title", names)
        self.assertEqual(calls[names.index("set_title")]["title"], "kyvpool miner")
        sizes = [(r["width"], r["height"], r["hints"]) for r in calls if r["fn"] == "set_size"]
        self.assertEqual(sorted(sizes), [(760, 660, 1), (1000, 980, 0)])
        binds = [r["name"] for r in calls if r["fn"] == "bind"]
        self.assertEqual(binds, ["__kyvHostPost", "__kyvShowPage"])
        # Bound before the bridge is added, which is before the page is loaded; then the loop.
        self.assertLess(len(names) - 1 - names[::-1].index("bind"), names.index("init"))
        self.assertLess(names.index("init"), names.index("navigate"))
        self.assertEqual(names[-1], "run")
        self.assertTrue(all(r["main"] for r in calls), calls)

        self.assertRegex(window.token, r"^[0-9a-f]{32}$")
        url = calls[names.index("navigate")]["url"]
        self.assertEqual(window.url, url)
        self.assertRegex(url, r"^file:///[A-Z]:/.*/AppData/Local/app\.kyvpool\.miner/page/"
                              r"index\.html$")
        # The page the address names holds the policy ahead of everything it loads.
        with open(os.path.join(app_data(), "page", "index.html"), encoding="utf-8") as f:
            page = f.read()
        head = page[:page.index("<link")]
        self.assertRegex(head, r'<meta http-equiv="Content-Security-Policy" content="'
                               r"default-src 'self'; [^\"]*script-src 'self'\">")
        for name in ("main.js", "style.css"):
            self.assertTrue(os.path.isfile(os.path.join(app_data(), "page", name)), name)

        # A fresh token per process.
        self.assertNotEqual(Window(self).token, window.token)

    def test_a_foreign_document_brings_the_page_back(self):
        window = Window(self)

        def navigations():
            """The page loads so far; a refused call first, answered after anything that an
            earlier call set going, and no sign of the page."""
            refused = window.answer(window.post("0" * 32 if window.token != "0" * 32 else "1" * 32,
                                                "{}"))
            self.assertEqual(refused["status"], 1)
            return [r["url"] for r in window.records.items if r.get("fn") == "navigate"]

        def foreign_document():
            answer = window.answer(window.post(name="__kyvShowPage"))
            self.assertEqual((answer["status"], answer["result"]), (0, "null"))

        self.assertEqual(navigations(), [window.url])
        # The page has not called since it was loaded: a foreign document stays, so a page that
        # cannot load never sets the window reloading.
        foreign_document()
        self.assertEqual(navigations(), [window.url])
        # Once the page has called, a foreign document brings it back, once.
        self.assertEqual(window.invoke("is_mining"), {"ok": False})
        foreign_document()
        self.assertEqual(navigations(), [window.url] * 2)
        foreign_document()
        self.assertEqual(navigations(), [window.url] * 2)
        self.assertEqual(window.invoke("is_mining"), {"ok": False})
        foreign_document()
        self.assertEqual(navigations(), [window.url] * 3)

    def test_the_data_folder_reaches_the_web_view_alone(self):
        variable = "WEBVIEW2_USER_DATA_FOLDER"
        own = r"C:\users\Public\the user's own web view folder"
        ours = r"^[A-Z]:\\.*\\AppData\\Local\\app\.kyvpool\.miner\\webview$"
        # The window's own folder reaches the web view alone; one the user named is the user's
        # environment, handed on as the rest of it.
        cases = [
            ("the window's folder", {}, ours, None),
            ("a folder the user named", {variable: own}, "^" + re.escape(own) + "$", own),
        ]
        for what, env, view_folder, children_see in cases:
            with self.subTest(what):
                record = tempfile.mkdtemp(prefix="kyv-miner-env-")
                self.addCleanup(shutil.rmtree, record, True)
                window = Window(self, miner=ARGS.standin_miner,
                                KYV_STANDIN_RECORD="Z:" + record.replace("/", "\\"), **env)
                create = [r for r in window.records.items if r.get("fn") == "create"]
                self.assertRegex(create[0]["data_folder"] or "", view_folder)

                self.assertEqual(window.invoke("probe_hardware")["ok"]["type"], "probe")
                opts = {"address": ADDRESS, "rig": RIG, "mode": "pplns", "pool": "127.0.0.1:9",
                        "hardware": "cpu", "intensity": 10}
                self.assertEqual(window.invoke("start_mining", {"opts": opts}), {"ok": None})
                deadline = time.monotonic() + LIMIT
                while len(glob.glob(os.path.join(record, "env-*.json"))) < 2:
                    self.assertLess(time.monotonic(), deadline, "no environment of the miner")
                    time.sleep(0.1)
                self.assertEqual(window.invoke("stop_mining"), {"ok": None})
                for path in glob.glob(os.path.join(record, "env-*.json")):
                    with open(path, encoding="utf-8") as f:
                        # Names without regard to case, as Windows takes them.
                        seen = {name.upper(): value for name, value in json.load(f)}
                    # The record itself came through the environment the window handed on.
                    self.assertIn("KYV_STANDIN_RECORD", seen, path)
                    self.assertEqual(seen.get(variable), children_see, path)

    def test_only_the_token_commands_the_host(self):
        window = Window(self)
        settings_file = os.path.join(app_data(), "settings.json")
        if os.path.exists(settings_file):
            os.remove(settings_file)
        save = json.dumps({"call": "invoke", "command": "save_settings",
                           "args": {"settings": {"address": "foreign", "rig": "x"}}})
        other = "0" * 32 if window.token != "0" * 32 else "1" * 32
        cases = [
            ("another token", json.dumps([other, save])),
            ("the token in capitals", json.dumps([window.token.upper(), save])),
            ("no token", json.dumps([save])),
            ("an empty token", json.dumps(["", save])),
            ("a third argument", json.dumps([window.token, save, "x"])),
            ("a message that is not text", json.dumps([window.token, {"call": "invoke"}])),
            ("a token that is not text", json.dumps([1, save])),
            ("no arguments", "[]"),
            ("not JSON", "[" + json.dumps(window.token) + ","),
        ]
        for what, raw in cases:
            with self.subTest(what):
                answer = window.answer(window.post(raw=raw))
                self.assertEqual((answer["status"], answer["result"]), (1, REFUSAL))
        self.assertFalse(os.path.exists(settings_file), "a refused call wrote the settings")
        # The same call with the token is carried out.
        self.assertEqual(window.call(json.loads(save)), {"ok": None})
        self.assertTrue(os.path.exists(settings_file))
        os.remove(settings_file)

    def test_settings_probe_and_open_rule(self):
        window = Window(self)
        settings_file = os.path.join(app_data(), "settings.json")
        settings = {"rig": "wine \u20ac", "address": ADDRESS, "hw": "cpu", "mode": "solo",
                    "intensity": "55"}
        self.assertEqual(window.invoke("save_settings", {"settings": settings}), {"ok": None})
        self.assertEqual(window.invoke("load_settings"), {"ok": settings})
        with open(settings_file, encoding="utf-8") as f:
            self.assertEqual(json.load(f), settings)
        os.remove(settings_file)

        probe = window.invoke("probe_hardware")["ok"]
        self.assertEqual(probe["type"], "probe")
        self.assertIsInstance(probe["gpus"], list)
        self.assertIn(probe["cpu_cores"], {os.cpu_count(), len(os.sched_getaffinity(0))})

        self.assertEqual(window.invoke("is_mining"), {"ok": False})
        refused = window.call({"call": "openExternal", "url": "file:///C:/Windows/win.ini"})
        self.assertTrue(refused["error"].startswith("refused to open file:"), refused)

    def test_mining_run_started_and_stopped(self):
        window = Window(self, KYV_THREADS="2")
        port = start_pool(self)
        window.pull_events()
        opts = {"address": ADDRESS, "rig": RIG, "mode": "pplns", "pool": f"127.0.0.1:{port}",
                "hardware": "gpu", "intensity": 100}
        self.assertEqual(window.invoke("start_mining", {"opts": opts}), {"ok": None})
        self.assertEqual(window.invoke("is_mining"), {"ok": True})
        self.pool.wait_for(lambda i: i.get("event") == "share" and i.get("accepted"),
                           "a share the pool accepted", timeout=240)
        window.events.wait_for(lambda e: e["event"] == "miner-event" and
                               e["payload"].get("type") == "share" and e["payload"].get("accepted"),
                               "the miner's share event in a delivery")
        startup = window.events.wait_for(lambda e: e["event"] == "miner-event" and
                                         e["payload"].get("type") == "startup", "startup")[0]
        self.assertEqual(startup["payload"]["version"], os.environ["EXPECTED_KYV_VERSION"])
        stopped_was_running = bool(window.folder.miners())
        self.assertEqual(window.invoke("stop_mining"), {"ok": None})
        stopped = window.events.wait_for(lambda e: e["event"] == "miner-stopped", "miner-stopped")
        self.assertEqual(stopped[0]["payload"], 1)
        self.assertEqual(window.invoke("is_mining"), {"ok": False})
        deadline = time.monotonic() + LIMIT
        self.assertTrue(stopped_was_running, "no miner ran from the window's folder")
        while window.folder.miners():
            self.assertLess(time.monotonic(), deadline, "the stopped miner still runs")
            time.sleep(0.2)

    def test_closing_the_window_leaves_the_miner_running(self):
        window = Window(self, KYV_THREADS="2")
        port = start_pool(self)
        opts = {"address": ADDRESS, "rig": RIG, "mode": "pplns", "pool": f"127.0.0.1:{port}",
                "hardware": "gpu", "intensity": 100}
        self.assertEqual(window.invoke("start_mining", {"opts": opts}), {"ok": None})
        self.pool.wait_for(lambda i: i.get("event") == "authorize", "the miner at the pool")
        window.send({"op": "close"})
        window.records.wait_for(lambda r: r.get("fn") == "run-ended", "the end of the main loop")
        self.assertEqual(window.proc.wait(timeout=LIMIT), 0)
        # The miner goes on: shares reach the pool after the window has gone.
        after = len(self.pool.items)
        self.pool.wait_for(lambda i: self.pool.items.index(i) >= after and
                           i.get("event") == "share" and i.get("accepted"),
                           "a share after the window closed", timeout=240)
        self.assertTrue(window.folder.miners(), "no miner after the window closed")
        window.folder.kill_all()


def start_pool(case):
    pool = subprocess.Popen(
        [sys.executable, ARGS.pool_script, "--port", "0", "--lib", ARGS.lib, "--difficulty", EASY],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stop():
        pool.kill()
        pool.wait()

    case.addCleanup(stop)
    case.pool = Lines(pool.stdout)
    return case.pool.wait_for(lambda i: i.get("event") == "listening", "the pool")[0]["port"]


def pe_subsystem(path):
    """The Subsystem field of a PE file's optional header (2: GUI, 3: console)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0", path
    optional = header + 24  # after the signature and the COFF header
    return int.from_bytes(data[optional + 68:optional + 70], "little")


class RealLibrary(unittest.TestCase):
    def test_a_gui_program_without_a_console(self):
        self.assertEqual(pe_subsystem(ARGS.gui), 2)
        self.assertEqual(pe_subsystem(ARGS.miner), 3)  # the miner stays a console program

    def test_no_webview2_runtime_ends_with_101_and_the_message(self):
        folder = Folder(self, ARGS.library)
        r = folder.run(clean_env(), timeout=60)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 101, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("kunde inte starta kyvpool miner: the Microsoft Edge WebView2 runtime is "
                      "not installed", err)
        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/", err)

    def test_missing_library_ends_with_101_and_names_it(self):
        folder = Folder(self, None)
        # A library of the name elsewhere on the search path is never taken.
        elsewhere = tempfile.mkdtemp(prefix="kyv-planted-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        shutil.copy(ARGS.standin, os.path.join(elsewhere, "libwebview.dll"))
        r = subprocess.run([ARGS.wine, os.path.join(folder.path, "kyv-miner-gui.exe")],
                           capture_output=True, timeout=60, cwd=elsewhere,
                           env=clean_env(PATH=elsewhere + os.pathsep + os.environ["PATH"],
                                         WINEPATH=elsewhere, KYV_STANDIN_PORT="9"))
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 101, err)
        self.assertRegex(err, r"^kunde inte starta kyvpool miner: libwebview\.dll is missing: it "
                              r"must lie beside kyv-miner-gui\.exe in [A-Z]:\\.*\r?\n$")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--gui", "--miner", "--standin", "--standin-miner", "--library", "--bridge",
                   "--pool-script", "--lib"):
        parser.add_argument(option, required=True)
    parser.add_argument("--wine", default="wine")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
