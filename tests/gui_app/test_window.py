#!/usr/bin/env python3
"""The real kyv-miner-gui window, driven by WebKitWebDriver, against the real miner and the
local test pool.

    /usr/bin/python3 tests/gui_app/test_window.py --gui build/release/src/kyv-miner-gui \
        --lib build/release/kyvhash/libkyvhash.so --shots build/gui-shots GROUP

GROUP is Open, FullRun, Security, Locale, Stress or Flood. The run first moves into a network and mount
namespace of its own (unshare; needs root): only loopback is up there, and a private hosts
file maps the default pool host to 127.0.0.1, so the unchanged product mines against the test
pools on ports 3111 (PPLNS) and 3112 (solo) and nothing leaves the machine. Each window runs
under its own Xvfb (-displayfd, so parallel runs never race for a display) with temporary HOME
and XDG folders.
"""

import argparse
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from test_pool_e2e import Collector, die_with_parent  # noqa: E402  (the e2e tests' helpers)
from test_pool_e2e import events as pool_events  # noqa: E402
POOL = os.path.join(ROOT, "tests", "pool", "kyv_test_pool.py")
ARGS = None

POOL_HOST = "pool.kyvpool.com"
ADDRESS = "1KyvTestAddressForTheWindow9abcdef"  # "1", then 33 base58 characters
RIG = "rig-one"
EASY = "1/134217728"  # a share every few dozen hashes
START_MESSAGE = "kunde inte starta kyvpool miner: "

def enter_namespace():
    """Re-runs this script inside fresh network and mount namespaces, once."""
    if os.environ.get("KYV_WINDOW_TEST_ISOLATED") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("test_window.py: needs root for its network and mount namespace (unshare)")
    env = dict(os.environ, KYV_WINDOW_TEST_ISOLATED="1")
    argv = ["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
            os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("unshare", argv, env)


def isolate_network(folder):
    """Inside the namespace: loopback up, and the pool host on it."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as out:
        out.write(f"127.0.0.1 localhost {POOL_HOST}\n::1 localhost\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def wait_until(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        found = predicate()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def child_pids(pid):
    """Pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def miner_arguments(pid):
    """The arguments of the miner, or of a stand-in script in its place (started through its
    interpreter); None when `pid` runs neither."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            argv = cmdline.read().split(b"\0")[:-1]
    except OSError:
        return None
    if exe_name(pid) == "kyv-miner":
        return argv[1:]
    if len(argv) > 1 and os.path.basename(argv[1]) == b"kyv-miner":
        return argv[2:]
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def status_mib(pid, field):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM) in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for process {pid}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """One Xvfb server; -displayfd makes it pick a free display number and tell us. Servers of
    other tests start beside it and take numbers too, so one that ends before it named its
    display (once seen under load, cause unknown) is started again, up to three times, each
    end said with what the server printed."""

    ATTEMPTS = 3

    def __init__(self):
        for attempt in range(1, self.ATTEMPTS + 1):
            number, why = self._start()
            if number is not None:
                self.name = ":" + number
                return
            message = f"Xvfb ended before it named its display (attempt {attempt}): {why}"
            if attempt == self.ATTEMPTS:
                raise RuntimeError(message)
            print(message, file=sys.stderr)

    def _start(self):
        read_end, write_end = os.pipe()
        with tempfile.TemporaryFile() as log:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=die_with_parent)
            os.close(write_end)
            number = b""
            with os.fdopen(read_end, "rb", buffering=0) as reader:
                while not number.endswith(b"\n"):
                    chunk = reader.read(16)
                    if not chunk:
                        self.proc.wait()
                        log.seek(0)
                        printed = log.read().decode(errors="replace").strip()
                        return None, f"exit status {self.proc.returncode}; " + (
                            printed[-600:] or "it printed nothing")
                    number += chunk
        return number.decode().strip(), None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class App:
    """kyv-miner-gui --automation started by its WebDriver, with a WebDriver session on it."""

    def __init__(self, env, gui=None, arguments=()):
        self.env = env
        port = free_port()
        self.closed = False
        self.driver_log = open(os.path.join(env["HOME"], f"webdriver-{port}.log"), "wb")
        self.driver_proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
            stdout=self.driver_log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        wait_until(lambda: self._listening(port), 30, "WebKitWebDriver")
        options = Options()
        options.binary_location = gui or ARGS.gui
        options.add_argument("--automation")
        for argument in arguments:
            options.add_argument(argument)
        options.set_capability("browserName", "kyv-miner-gui")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                       options=options)
        pids = wait_until(lambda: [p for p in child_pids(self.driver_proc.pid)
                                   if exe_name(p) == "kyv-miner-gui"], 30, "the window's process")
        self.pid = pids[0]
        self.driver.set_script_timeout(120)

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, body, *args):
        """Runs `body` (which may await) and returns its value."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => {" + body + "})().then(done, (e) => done({rejected: String(e)}));",
            *args)

    def text(self, element_id):
        """The element's text as the page set it (before any CSS text transform)."""
        return self.js("return document.getElementById(arguments[0]).textContent.trim()",
                       element_id)

    def wait_text(self, element_id, predicate, timeout, what):
        return wait_until(lambda: predicate(self.text(element_id)) and self.text(element_id),
                          timeout, what)

    def record(self):
        """Keeps every status text and every event the page receives, from now on."""
        self.js("""
            window.__statuses = [document.getElementById('status-text').textContent];
            new MutationObserver((records) => {
              // Each text the page set, also several set in one task (one delivery).
              for (const record of records) {
                for (const node of record.addedNodes) window.__statuses.push(node.textContent);
              }
            }).observe(document.getElementById('status-text'),
                       {childList: true, characterData: true, subtree: true});
            window.__events = [];
            for (const name of ['miner-event', 'miner-log', 'miner-stopped']) {
              window.kyvHost.listen(name, (payload) => window.__events.push([name, payload]));
            }""")

    def events(self, name, type_=None):
        return [p for n, p in self.js("return window.__events") if n == name and
                (type_ is None or (isinstance(p, dict) and p.get("type") == type_))]

    def wait_idle_with_probe(self):
        self.wait_text("status-text", lambda t: t.strip().lower() == "idle", 60, "Idle")
        # Until the probe answers the label reads "All cores"; the answer puts the count in.
        self.wait_text("hw-cpu-sub", lambda t: any(c.isdigit() for c in t), 180,
                       "the probe's core count")
        # The probe is a run of the miner too: it ends once it has answered.
        wait_until(lambda: self.probe_pids() == [] and self.miner_pids() == [], 60,
                   "the probe run to end")

    def miner_runs(self, probes):
        runs = ((p, miner_arguments(p)) for p in child_pids(self.pid))
        return [p for p, argv in runs if argv is not None and (b"--probe" in argv) == probes]

    def miner_pids(self):
        """The mining runs this window started. Every page that loads probes the hardware with
        a run of its own, which is no mining run and is left out."""
        return self.miner_runs(probes=False)

    def probe_pids(self):
        return self.miner_runs(probes=True)

    def window_id(self):
        """The X window of this app's top-level window (GTK adds a small leader window)."""
        tree = subprocess.run(["xwininfo", "-display", self.env["DISPLAY"], "-root", "-tree"],
                              capture_output=True, text=True, check=True).stdout
        found = []
        for line in tree.splitlines():
            if '"kyvpool miner"' not in line:
                continue
            size = line.split(")")[-1].split()[0].split("+")[0]  # "1000x980+0+0"
            width, height = (int(v) for v in size.split("x"))
            found.append((width * height, line.split()[0], width, height))
        return max(found)[1:] if found else None

    def shot(self, name):
        """The window's pixels as the display server holds them, as a PNG."""
        # Taken once the page's transitions have come to rest; an endless animation (the
        # status dot's pulse while mining) is not waited for.
        wait_until(lambda: self.js(
            "return document.getAnimations().every((a) => a.effect.getTiming().iterations"
            " === Infinity || a.playState !== 'running')"), 30, "the page at rest")
        self.js_async("return await new Promise((done) => requestAnimationFrame("
                      "() => requestAnimationFrame(() => done(null))))")
        os.makedirs(ARGS.shots, exist_ok=True)
        window = self.window_id()[0]
        dump = subprocess.run(["xwd", "-display", self.env["DISPLAY"], "-id", window, "-silent"],
                              capture_output=True, check=True).stdout
        pnm = subprocess.run(["xwdtopnm"], input=dump, capture_output=True, check=True).stdout
        with open(os.path.join(ARGS.shots, name), "wb") as out:
            out.write(subprocess.run(["pnmtopng"], input=pnm, capture_output=True,
                                     check=True).stdout)

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # the window closes with the session: the driver may find no window left
        for proc in (self.driver_proc,):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.driver_log.close()


class WindowCase(unittest.TestCase):
    """A temporary home and display per test class; pools only where a class asks for them."""

    POOLS = False
    LANG = "en_US.UTF-8"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kyv-window-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.display = Display()
        cls.addClassCleanup(cls.display.stop)
        cls.env = cls.make_env(cls.folder, cls.display.name, cls.LANG)
        cls.pools = {}
        if cls.POOLS:
            pool_env = dict(os.environ)
            if os.environ.get("KYV_POOL_PRELOAD"):
                # A sanitized library needs its runtimes loaded before Python starts.
                pool_env["LD_PRELOAD"] = os.environ["KYV_POOL_PRELOAD"]
            for port in (3111, 3112):
                proc = subprocess.Popen(
                    [sys.executable, POOL, "--host", "127.0.0.1", "--port", str(port), "--lib",
                     ARGS.lib, "--difficulty", EASY, "--job-interval", "30"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=pool_env,
                    preexec_fn=die_with_parent)
                cls.addClassCleanup(proc.wait)
                cls.addClassCleanup(proc.kill)
                cls.pools[port] = Collector(proc.stdout, parse_json=True)
            for port, lines in cls.pools.items():
                lines.wait_for(lambda it: pool_events(it, "listening"), 60, f"the pool on {port}")

    @staticmethod
    def make_env(folder, display, lang):
        env = {k: v for k, v in os.environ.items()
               if not k.upper().startswith(("KYV_", "XDG_", "LC_", "LANG", "WAYLAND"))}
        home = os.path.join(folder, "home")
        for name in ("config", "data", "cache", "runtime"):
            os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"), DISPLAY=display, LANG=lang,
                   NO_AT_BRIDGE="1",
                   # Xvfb has no DRI3, and there the web view's DMA-BUF renderer never finishes
                   # a frame: no animation frame, no transition would ever run.
                   WEBKIT_DISABLE_DMABUF_RENDERER="1")
        return env

    def open_app(self, env=None, gui=None, arguments=()):
        app = App(env or self.env, gui, arguments)
        self.addCleanup(app.close)
        app.record()
        return app

    def settings_file(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "app.kyvpool.miner", "settings.json")

    def start_mining(self, app, address=ADDRESS, rig=RIG, intensity=25, mode="pplns"):
        address_box = app.driver.find_element(By.ID, "address")
        address_box.clear()
        address_box.send_keys(address)
        rig_box = app.driver.find_element(By.ID, "rig")
        rig_box.clear()
        rig_box.send_keys(rig)
        app.driver.find_element(By.CSS_SELECTOR, "[data-hw='cpu']").click()
        app.driver.find_element(By.CSS_SELECTOR, f"[data-mode='{mode}']").click()
        app.js("const s = document.getElementById('intensity'); s.value = arguments[0];"
               "s.dispatchEvent(new Event('input', {bubbles: true}));"
               "s.dispatchEvent(new Event('change', {bubbles: true}));", intensity)
        app.driver.find_element(By.ID, "toggle").click()
        app.wait_text("toggle", lambda t: t == "Stop mining", 30, "Stop mode")
        # Just after a start the toggle settles a moment before it takes a Stop.
        wait_until(lambda: app.js("return document.getElementById('toggle').getAttribute("
                                  "'aria-busy')") == "false", 30, "the toggle to settle")

    def stop_mining(self, app):
        miners = app.miner_pids()
        app.driver.find_element(By.ID, "toggle").click()
        app.wait_text("toggle", lambda t: t == "Start mining", 60, "Start mode after Stop")
        for pid in miners:
            wait_until(lambda: not alive(pid), 30, f"the miner's process {pid} to go")

    def wait_mining(self, app, port, stats=2):
        user = f"{ADDRESS}.{RIG}"
        self.pools[port].wait_for(lambda it: pool_events(it, "authorize", user=user, ok=True), 180,
                                  f"{user} authorised on {port}")
        self.pools[port].wait_for(lambda it: pool_events(it, "share", accepted=True), 180,
                                  f"an accepted share on {port}")
        # The cards show a share and a rate once a statistics event carries them.
        wait_until(lambda: len(app.events("miner-event", "stats")) >= stats and any(
            e.get("accepted", 0) >= 1 and e.get("hashrate", 0) > 0
            for e in app.events("miner-event", "stats")), 180,
            f"{stats} stats events, one with an accepted share and a hash rate")
        app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60, "Mining")


class Open(WindowCase):
    def test_window_size_idle_and_probe_labels(self):
        app = self.open_app()
        self.assertEqual(app.js("return [innerWidth, innerHeight]"), [1000, 980])
        # The page is drawn frame by frame (its transitions and the sparkline need frames).
        self.assertEqual(app.js_async("return await new Promise((done) => requestAnimationFrame("
                                      "() => requestAnimationFrame(() => done('drawn'))))"),
                         "drawn")
        app.wait_idle_with_probe()
        cores = len(os.sched_getaffinity(0))  # what the miner may run on, as it inherits
        self.assertEqual(app.text("hw-cpu-sub"), f"All {cores:,} cores")
        self.assertEqual(app.text("hw-gpu-sub"), "No GPU detected")  # this machine has none
        self.assertEqual(app.js("return kyvHost.appVersion()"), os.environ["EXPECTED_KYV_VERSION"])
        # The window's own title and icon, as the display server sees them.
        window = app.window_id()
        self.assertEqual(window[1:], (1000, 980))
        def xprop(*args):
            return subprocess.run(["xprop", "-display", self.display.name, "-id", window[0], *args],
                                  capture_output=True, text=True, check=True).stdout
        self.assertEqual(xprop("WM_NAME"), 'WM_NAME(STRING) = "kyvpool miner"\n')
        props = xprop("-len", "8", "_NET_WM_ICON")
        self.assertIn("Icon (256 x 256)", props)  # the window's icon, its largest image
        app.shot("window-idle.png")
        # It cannot be made smaller than its minimum size.
        app.driver.set_window_rect(width=500, height=400)
        wait_until(lambda: app.js("return [innerWidth, innerHeight]") == [760, 660], 10,
                   "the minimum size")

    def test_the_banner_keeps_the_newest_log_line_in_view(self):
        app = self.open_app()
        app.wait_text("status-text", lambda t: t.strip().lower() == "idle", 60, "Idle")
        # Lines through the page's own log: its error listener takes each uncaught error.
        app.js("for (let i = 0; i < 120; i++) setTimeout(() => { throw new Error('line ' + i); });")
        wait_until(lambda: app.js(
            "const log = document.getElementById('log');"
            "return log.lastElementChild && log.lastElementChild.textContent === 'UI error: line 119'"
            " && log.scrollHeight > 3 * log.clientHeight"), 60, "a log fuller than its box")
        # The release service is out of reach here; the banner is shown as the check shows it.
        app.js("document.getElementById('update-banner').hidden = false")
        self.assertEqual(app.js_async(
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            "const log = document.getElementById('log');"
            "const box = log.getBoundingClientRect();"
            "const last = log.lastElementChild.getBoundingClientRect();"
            "return [innerWidth, innerHeight, last.top >= box.top - 0.5,"
            " last.bottom <= box.bottom + 0.5, last.bottom <= innerHeight + 0.5]"),
            [1000, 980, True, True, True])
        app.shot("window-banner-full-log.png")

    def test_no_display_ends_with_101_and_the_message(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([ARGS.gui], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith(START_MESSAGE), done.stderr)
        self.assertGreater(len(lines[0]), len(START_MESSAGE))
        # An option it does not know is a usage error, before any window.
        done = subprocess.run([ARGS.gui, "--bogus"], env=self.env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("unknown option: --bogus", done.stderr)

    def test_local_storage_survives_a_restart(self):
        # The page keeps the dismissed release there; it lives in the temporary data folder.
        first = self.open_app()
        first.js("localStorage.setItem('kyv-window-test', 'kept')")
        first.close()
        second = self.open_app()
        self.assertEqual(second.js("return localStorage.getItem('kyv-window-test')"), "kept")
        self.assertTrue(os.path.isdir(os.path.join(self.env["XDG_DATA_HOME"], "app.kyvpool.miner")))

    def test_two_instances_are_independent(self):
        first = self.open_app()
        second = self.open_app()
        for app in (first, second):
            app.wait_idle_with_probe()
        # A miner for a pool nobody listens on keeps trying: it runs in the first window only.
        started = first.js_async("return await kyvHost.invoke('start_mining', {opts: {"
                                 "address: arguments[0], rig: 'a', mode: 'pplns',"
                                 "pool: '127.0.0.1:9', hardware: 'cpu', intensity: 10}})",
                                 ADDRESS)
        self.assertIsNone(started)
        self.assertTrue(first.js_async("return await kyvHost.invoke('is_mining')"))
        self.assertFalse(second.js_async("return await kyvHost.invoke('is_mining')"))
        self.assertEqual(len(first.miner_pids()), 1)
        self.assertEqual(second.miner_pids(), [])
        first.js_async("return await kyvHost.invoke('stop_mining')")
        first.close()
        self.assertFalse(second.js_async("return await kyvHost.invoke('is_mining')"))


class FullRun(WindowCase):
    POOLS = True

    def test_mine_stop_solo_and_reload(self):
        app = self.open_app()
        app.wait_idle_with_probe()
        self.start_mining(app)
        self.wait_mining(app, 3111)
        statuses = [s.strip().lower() for s in app.js("return window.__statuses")]
        self.assertIn("connecting", statuses)
        self.assertLess(statuses.index("connecting"), statuses.index("mining"))
        self.assertNotIn("—", app.text("hashrate"))
        self.assertEqual(app.text("job-height"), "#100,000")
        with open(self.settings_file()) as saved:
            settings = json.load(saved)
        self.assertEqual(settings.get("address"), ADDRESS)
        self.assertEqual(settings.get("rig"), RIG)
        app.shot("window-mining.png")

        # A reloaded page finds the miner running and hears its events again.
        miners = app.miner_pids()
        self.assertEqual(len(miners), 1)
        with open(f"/proc/{miners[0]}/cmdline", "rb") as cmdline:
            argv = cmdline.read().decode().split("\0")[1:-1]
        self.assertEqual(argv, ["--pool=pool.kyvpool.com:3111", "--user", f"{ADDRESS}.{RIG}",
                                "--json", "--stats-interval", "3", "--backend", "cpu",
                                "--threads", "0", "--intensity", "25"])
        app.driver.refresh()
        app.wait_text("toggle", lambda t: t == "Stop mining", 60, "Stop mode after the reload")
        # The miner said it mines only once, when it was authorised: the host tells the new page.
        app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60,
                      "Mining after the reload")
        app.record()
        wait_until(lambda: app.events("miner-event", "stats"), 60, "a stats event after reload")
        self.assertEqual(app.miner_pids(), miners)

        self.stop_mining(app)
        self.assertEqual(app.miner_pids(), [])
        self.assertIn(1, app.events("miner-stopped"))

        # Solo mines on the solo port.
        solo_before = len(pool_events(self.pools[3112].snapshot(), "authorize"))
        self.start_mining(app, mode="solo")
        self.pools[3112].wait_for(
            lambda it: len(pool_events(it, "authorize", user=f"{ADDRESS}.{RIG}", ok=True)) >
            solo_before, 180, "an authorisation on the solo port")
        self.stop_mining(app)


class Security(WindowCase):
    def test_requests_to_other_origins_are_blocked(self):
        seen = []

        class Recorder(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        url = f"http://127.0.0.1:{server.server_address[1]}/secret"
        app = self.open_app()
        result = app.js_async("try { const r = await fetch(arguments[0]); return await r.text(); }"
                              " catch (e) { return 'blocked'; }", url)
        self.assertEqual(result, "blocked")
        # A page image is outside the policy as well.
        app.js("const i = new Image(); i.src = arguments[0] + '-image';"
               "document.body.appendChild(i);", url)
        time.sleep(1)
        self.assertEqual(seen, [])

    def test_unknown_commands_and_messages_are_refused(self):
        app = self.open_app()
        for command in ("spawn", "execute", "IS_MINING", "plugin:shell|execute", ""):
            answer = app.js_async("return await kyvHost.invoke(arguments[0])", command)
            self.assertIn("rejected", answer, command)
        for message in ('"not json', "[]", '{"call": "kill"}', '{"call": "invoke"}',
                        "[" * 100000 + "]" * 100000):
            answer = app.js_async("return JSON.parse(await window.webkit.messageHandlers"
                                  ".kyvHost.postMessage(arguments[0]))", message)
            self.assertIn("error", answer, message[:40])
        self.assertFalse(app.js_async("return await kyvHost.invoke('is_mining')"))
        # The bridge cannot be replaced or added to.
        self.assertTrue(app.js("'use strict'; try { window.kyvHost.invoke = null; return false; }"
                               " catch (e) { return Object.isFrozen(window.kyvHost); }"))

    def test_an_overlong_message_is_refused_unconverted(self):
        app = self.open_app()
        app.wait_idle_with_probe()
        post = "return JSON.parse(await window.webkit.messageHandlers.kyvHost.postMessage(%s))"
        overlong = {"error": "the message is longer than 1048576 bytes"}
        # Within the limit in characters, over it in UTF-8 bytes: taken, then refused.
        self.assertEqual(app.js_async(post % "'\\u00e9'.repeat(600000)"), overlong)

        def peak_mib(message):
            """How far above its resident memory the window's process went while it refused
            the 100 MB string `window.__big` posted as `message`."""
            with open(f"/proc/{app.pid}/clear_refs", "w") as clear:
                clear.write("5")  # the peak starts again from what is resident now
            resident = status_mib(app.pid, "VmRSS")
            answer = app.js_async(post % message)
            return status_mib(app.pid, "VmHWM") - resident, answer

        app.js("window.__big = '\\u00e9'.repeat(100000000)")
        before = status_mib(app.pid, "VmRSS")

        def settled():
            wait_until(lambda: status_mib(app.pid, "VmRSS") < before + 20, 60,
                       "the window's memory back within 20 MiB of before the message")
        # In an array the string is not a message text, so the window never converts it: what
        # it costs is what the web view itself takes to carry and decode it.
        carried, answer = peak_mib("[window.__big]")
        self.assertEqual(answer, {"error": "the message is not JSON"})
        settled()
        refused, answer = peak_mib("window.__big")
        self.assertEqual(answer, overlong)
        print(f"\n100 MB message: {carried:.0f} MiB above {before:.0f} MiB carried in an "
              f"array, {refused:.0f} MiB refused as a text", file=sys.stderr)
        self.assertLess(refused, carried + 20)
        settled()  # nothing of it stays

    def test_open_external(self):
        record = os.path.join(self.folder, "opened.txt")
        recorder = os.path.join(self.folder, "recorder.sh")
        with open(recorder, "w") as out:
            out.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        os.chmod(recorder, 0o755)
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "kyv-recorder.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                      f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/https=kyv-recorder.desktop\n"
                      "x-scheme-handler/http=kyv-recorder.desktop\n")
        app = self.open_app()
        for refused in ("file:///etc/passwd", "javascript:alert(1)", "https://", "https://a",
                        "HTTPS://example.org", "ftp://example.org"):
            answer = app.js_async("return await kyvHost.openExternal(arguments[0])", refused)
            self.assertIn("rejected", answer, refused)
        url = "https://example.org/releases/latest?x=1&y=2"
        self.assertIsNone(app.js_async("return await kyvHost.openExternal(arguments[0])", url))
        wait_until(lambda: os.path.exists(record) and open(record).read().strip(), 30,
                   "the recorder")
        with open(record) as lines:
            self.assertEqual(lines.read().splitlines(), [url])

    def test_navigation_stays_on_the_page(self):
        app = self.open_app()
        start = app.driver.current_url
        for target in ("file:///etc/passwd", "https://example.org/", "about:blank"):
            app.js("location.href = arguments[0]", target)
            time.sleep(0.5)
            self.assertEqual(app.driver.current_url, start, target)
        self.assertIsNone(app.js("return window.open('https://example.org/')"))
        self.assertEqual(len(app.driver.window_handles), 1)
        self.assertEqual(app.js("return typeof window.kyvHost"), "object")


class Locale(WindowCase):
    POOLS = True
    LANG = "de_DE.UTF-8"

    def test_german_figures(self):
        app = self.open_app()
        self.assertTrue(app.js("return navigator.language").startswith("de"))
        self.assertEqual(app.js("return (1234.5).toLocaleString()"), "1.234,5")
        app.wait_idle_with_probe()
        self.start_mining(app)
        self.wait_mining(app, 3111)
        # The pool's block height with German grouping, and German decimals in the cards.
        self.assertEqual(app.text("job-height"), "#100.000")
        app.wait_text("share-rate", lambda t: "," in t, 60, "a share rate with a decimal comma")
        app.shot("window-mining-de.png")
        self.stop_mining(app)


def x_click(display, x, y):
    """A left click at (x, y) of the display, through the XTEST extension."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for name in ("XFlush", "XCloseDisplay"):
        getattr(x11, name).argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    handle = x11.XOpenDisplay(display.encode())
    if not handle:
        raise RuntimeError(f"cannot open the display {display}")
    xtst.XTestFakeMotionEvent(handle, -1, x, y, 0)
    xtst.XTestFakeButtonEvent(handle, 1, 1, 0)
    xtst.XTestFakeButtonEvent(handle, 1, 0, 0)
    x11.XFlush(handle)
    x11.XCloseDisplay(handle)


def pss_mib(pid):
    """The process's proportional share of memory, so processes sharing pages are not counted
    twice."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class StandIn(WindowCase):
    """The window against a stand-in miner beside a copy of it."""

    def setUp(self):
        self.record = tempfile.mkdtemp(prefix="record-", dir=self.folder)
        folder = tempfile.mkdtemp(prefix="app-", dir=self.folder)
        self.gui = os.path.join(folder, "kyv-miner-gui")
        shutil.copy2(ARGS.gui, self.gui)
        shutil.copy2(os.path.join(HERE, "standin_miner.py"), os.path.join(folder, "kyv-miner"))
        os.chmod(os.path.join(folder, "kyv-miner"), 0o755)
        self.timings = os.path.join(self.record, "stop-timings.txt")

    def open_standin(self, mode, **extra):
        env = dict(self.env, KYV_STANDIN=mode, KYV_STANDIN_RECORD=self.record, **extra)
        app = self.open_app(env, self.gui, [f"--stop-timings={self.timings}"])
        app.wait_idle_with_probe()
        return app

    def click_start(self, app, double=False):
        box = app.driver.find_element(By.ID, "address")
        box.clear()
        box.send_keys(ADDRESS)
        if double:
            # Both clicks in one task of the page: a driver's double click is two clicks sent
            # one after the other, which a loaded machine delivers as far apart as it likes.
            app.js("const toggle = document.getElementById('toggle');"
                   "for (const detail of [1, 2]) toggle.dispatchEvent("
                   "new MouseEvent('click', {bubbles: true, cancelable: true, detail}));")
        else:
            app.driver.find_element(By.ID, "toggle").click()

    def started_miner(self, app):
        try:
            pids = wait_until(app.miner_pids, 120, "the stand-in miner")
        except AssertionError:
            raise AssertionError("no stand-in miner; the page's log: " + repr(app.js(
                "return [...document.querySelectorAll('#log > div')].map((l) => l.textContent)"
                ".concat([document.getElementById('toggle').className])")))
        self.assertEqual(len(pids), 1)
        return pids[0]

    def webkit_pids(self, app):
        return [p for p in child_pids(app.pid)
                if exe_name(p) in ("WebKitWebProcess", "WebKitNetworkProcess")]

    def window_origin(self, app):
        info = subprocess.run(["xwininfo", "-display", self.display.name, "-id",
                               app.window_id()[0]], capture_output=True, text=True,
                              check=True).stdout
        value = {line.split(":")[0].strip(): line.split(":")[1].strip()
                 for line in info.splitlines() if ":" in line}
        return int(value["Absolute upper-left X"]), int(value["Absolute upper-left Y"])

    def toggle_point(self, app):
        """The toggle's centre on the display, for a click through the display server."""
        toggle = app.driver.find_element(By.ID, "toggle").rect
        left, top = self.window_origin(app)
        return (left + int(toggle["x"] + toggle["width"] / 2),
                top + int(toggle["y"] + toggle["height"] / 2))

    def records(self, prefix):
        return sorted(n for n in os.listdir(self.record) if n.startswith(prefix))


# The floods a noisy or broken miner can print: (name, stand-in mode, its settings, how far into
# the flood the stop comes, the flood's size in the stand-in's progress units; None: the lines
# of that length come for ever, so the stop always finds them flowing).
FLOODS = [
    ("short_lines", "flood", {"KYV_STANDIN_LINES": "500000"}, 50_000, 500_000),
    ("lines_of_20mb", "long", {"KYV_STANDIN_BYTES": str(20_000_000)}, 30_000_000, None),
    ("lines_of_100mb", "long", {"KYV_STANDIN_BYTES": str(100_000_000)}, 50_000_000, None),
    ("lines_of_300mb", "long", {"KYV_STANDIN_BYTES": str(300_000_000)}, 150_000_000, None),
    ("stats_events", "stats", {"KYV_STANDIN_LINES": "1000000"}, 200_000, 1_000_000),
]

# What may still reach the page after a stop is what the host held of the run when it killed
# the miner: its queue, at most one delivery's worth (1,000 events, 512 KiB), and behind it the
# relay's one event, the reader's last read and the miner's pipe (64 KiB), with at most one
# piece of a long line (cut to 4 KiB). For these floods that is at most some 3,100 short lines
# or 130 pieces of long ones, some 0.7 MiB, whatever the machine's speed; a stop that waits
# behind a backlog growing with the flood sees far more.
AFTER_STOP_EVENTS = 5_000
AFTER_STOP_BYTES = 2 << 20
# The web view's CPU time from the miner's end to the frame that shows the stopped state: the
# page works through what it still had when the miner ended (at most the delivery it took last
# before the stop) and what it was given after, and draws once. Laying out the text of its log
# costs it about a microsecond a byte (it shows up to 4 KiB of each line), so it may spend three
# times that for each of those bytes, and a quarter of a second besides. Time the machine did
# not give it is not counted; a page that lays out the whole log for each line, or drains a
# backlog of its own, spends seconds on a few hundred kilobytes.
AFTER_STOP_CPU_S = 0.25
AFTER_STOP_CPU_S_PER_BYTE = 3e-6
# Only against a hang: the waits for the miner's end and for the page's stopped state.
HANG_S = 120


def cpu_seconds(pid):
    """The CPU time, user and system, that the process's threads have used so far."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Flood(StandIn):
    """Stop during each kind of flood: what crossed to the page after the stop within what the
    host may hold, the page's CPU time from the miner's end to its stopped state within what
    laying that out takes, the web view's processes within 400 MiB throughout. None of these
    grows when the machine is busy; the wall times are printed, the host's own handling of the
    stop (milliseconds) held within a second and the rest limited only against a hang.

    The desktop asks for reduced motion here: the status dot's endless pulse while mining costs
    the web view CPU time by the wall second (some 6 % of a core under Xvfb), which would make
    the page's CPU time a figure of how long the machine took again."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gtk = os.path.join(cls.env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk, exist_ok=True)
        with open(os.path.join(gtk, "settings.ini"), "w") as out:
            out.write("[Settings]\ngtk-enable-animations=false\n")

    def stop_during(self, mode, extra, into, total):
        app = self.open_standin(mode, **extra)
        self.assertTrue(app.js("return matchMedia('(prefers-reduced-motion: reduce)').matches"))
        webkit = lambda: sum(pss_mib(p) for p in self.webkit_pids(app))  # noqa: E731
        baseline = webkit()
        self.click_start(app)
        miner = self.started_miner(app)
        written_file = os.path.join(self.record, f"written-{miner}")

        def written():
            try:
                with open(written_file) as f:
                    return int(f.read())
            except FileNotFoundError:
                return 0
        app.wait_text("toggle", lambda t: t == "Stop mining", 60, "Stop mode")
        point = self.toggle_point(app)
        views = [p for p in self.webkit_pids(app) if exe_name(p) == "WebKitWebProcess"]
        self.assertEqual(len(views), 1)
        # Well into the flood, or as far as a slow page lets it come in a minute; the memory
        # is sampled all the while.
        peak = webkit()
        deadline = time.monotonic() + 60
        while written() < into and time.monotonic() < deadline:
            peak = max(peak, webkit())
            time.sleep(0.25)
        for _ in range(4):
            peak = max(peak, webkit())
            time.sleep(0.25)
        # Settled when the page shows the stopped state: the frame after the toggle turned back
        # into Start, at the page's clock.
        app.js("""
            const toggle = document.getElementById('toggle');
            window.__stopped = new Promise((shown) => {
              const seen = new MutationObserver(() => {
                if (toggle.textContent !== 'Start mining') return;
                seen.disconnect();
                requestAnimationFrame(() => shown(Date.now()));
              });
              seen.observe(toggle, {childList: true, characterData: true, subtree: true});
            });""")
        at_stop = written()
        cpu_at_click = cpu_seconds(views[0]), cpu_seconds(app.pid)
        clicked = time.time()
        x_click(self.display.name, *point)
        wait_until(lambda: not alive(miner), HANG_S, "the stand-in miner to go", interval=0.005)
        gone = time.time() - clicked
        cpu_at_end = cpu_seconds(views[0]), cpu_seconds(app.pid)
        app.driver.set_script_timeout(HANG_S)
        shown = app.js_async("return await window.__stopped") / 1000 - clicked
        page_cpu = cpu_seconds(views[0]) - cpu_at_end[0]
        window_cpu = cpu_seconds(app.pid) - cpu_at_end[1]
        page_cpu_from_click = cpu_seconds(views[0]) - cpu_at_click[0]
        peak = max(peak, webkit())
        with open(self.timings) as f:
            record = [line.split() for line in f.read().splitlines()]
        stops = [r for r in record if r[0] == "stop"]
        after = [r for r in record if r[0] == "after-stop"]
        self.assertEqual(len(stops), 1, record)
        self.assertEqual(len(after), 1, record)
        handled = (int(stops[0][2]) - int(stops[0][1])) / 1e9
        deliveries, events, sent, before = (int(v) for v in after[0][1:])
        of = f" of {total:,}" if total else ""
        print(f"\n{mode} {extra}: WebKit processes {baseline:.0f} MiB idle, {peak:.0f} MiB at "
              f"most; {at_stop:,}{of} written at the click; after the stop {events:,} events, "
              f"{sent:,} bytes in {deliveries} deliveries ({before:,} bytes in the one before); "
              f"CPU from the miner's end to the stopped page: web view {page_cpu:.2f} s "
              f"({page_cpu_from_click:.2f} s from the click), window {window_cpu:.2f} s; wall: "
              f"stop handled in {handled * 1000:.1f} ms, miner gone {gone:.2f} s and the page "
              f"stopped {shown:.2f} s after the click", file=sys.stderr)
        self.assertLessEqual(events, AFTER_STOP_EVENTS, "events after the stop")
        self.assertLessEqual(sent, AFTER_STOP_BYTES, "bytes after the stop")
        left = before + sent  # what the page still had to work through at the miner's end
        self.assertLessEqual(page_cpu, AFTER_STOP_CPU_S + AFTER_STOP_CPU_S_PER_BYTE * left,
                             f"the web view's CPU time after the stop, for {left:,} bytes")
        # What the application controls of the time: from the stop request's arrival to the
        # kill, a few milliseconds even on a busy machine; a main thread held up by the flood
        # would take longer.
        self.assertLessEqual(handled, 1.0, "seconds from the stop request to the kill")
        self.assertLessEqual(peak, 400, "the web view's MiB")
        if total:
            self.assertLess(at_stop, total, "the flood was over before the stop")
        self.assertIn("miner exited (code 1)", app.js(
            "return [...document.querySelectorAll('#log > div')].map((l) => l.lastElementChild"
            ".textContent)"))


for _name, _mode, _extra, _into, _total in FLOODS:
    setattr(Flood, f"test_stop_during_a_flood_of_{_name}",
            lambda self, m=_mode, e=_extra, i=_into, t=_total: self.stop_during(m, e, i, t))


class Stress(StandIn):
    """A web view that dies, a double click, a miner killed from outside."""

    def test_a_web_view_that_dies_is_restarted(self):
        app = self.open_standin("steady")
        self.click_start(app)
        miner = self.started_miner(app)
        app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60, "Mining")
        toggle = app.driver.find_element(By.ID, "toggle").rect
        views = [p for p in self.webkit_pids(app) if exe_name(p) == "WebKitWebProcess"]
        self.assertEqual(len(views), 1)
        probes = self.records("probe-")
        os.kill(views[0], signal.SIGKILL)
        # The driver ends its session with the page's process; the page loaded again shows
        # itself by its start-up (it probes the hardware again), and the window says why.
        wait_until(lambda: len(self.records("probe-")) > len(probes), 120,
                   "the page loaded again")
        wait_until(lambda: b"web view crashed and was restarted" in open(
            app.driver_log.name, "rb").read(), 60, "the restart's line")
        wait_until(lambda: app.probe_pids() == [], 60, "the new page's probe run to end")
        self.assertEqual(app.miner_pids(), [miner])
        # Stop on the new page, clicked through the display server: a page that had not found
        # the run would ask for a start instead, and the miner would stay.
        left, top = self.window_origin(app)
        x = left + int(toggle["x"] + toggle["width"] / 2)
        y = top + int(toggle["y"] + toggle["height"] / 2)
        for _ in range(10):
            x_click(self.display.name, x, y)
            try:
                wait_until(lambda: not alive(miner), 10, "the stand-in miner to go")
                break
            except AssertionError:
                continue  # the new page had not asked is_mining yet
        self.assertFalse(alive(miner))

    def test_a_reloaded_page_shows_the_run_at_once(self):
        # The stand-in reports its status once, at its start: only the host can tell a page
        # loaded later that it mines.
        app = self.open_standin("steady")
        self.click_start(app)
        miner = self.started_miner(app)
        app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60, "Mining")
        app.wait_text("shares-sub", lambda t: "accepted" in t, 60, "the shares card")
        for _ in range(2):
            app.driver.refresh()
            app.wait_text("toggle", lambda t: t == "Stop mining", 60, "Stop mode after the reload")
            app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60,
                          "Mining after the reload")
            self.assertIn("accepted", app.text("shares-sub"))
            self.assertNotEqual(app.text("hashrate"), "—")
        self.assertEqual(app.miner_pids(), [miner])
        app.js_async("return await kyvHost.invoke('stop_mining')")
        wait_until(lambda: not alive(miner), 30, "the stand-in miner to go")
        # Once the run has ended a reloaded page is idle.
        app.driver.refresh()
        app.wait_idle_with_probe()
        self.assertEqual(app.text("toggle"), "Start mining")

    def test_a_double_click_on_start_starts_one_miner(self):
        app = self.open_standin("steady")
        self.click_start(app, double=True)
        miner = self.started_miner(app)
        app.wait_text("toggle", lambda t: t == "Stop mining", 60, "Stop mode")
        app.wait_text("status-text", lambda t: t.strip().lower() == "mining", 60, "Mining")
        # A double click's second click that comes after the start was answered and settled,
        # as a loaded machine can deliver it, is marked as the second and is no Stop.
        wait_until(lambda: not app.js(
            "return document.getElementById('toggle').classList.contains('busy')"), 60,
            "the toggle to settle")
        app.js("document.getElementById('toggle').dispatchEvent("
               "new MouseEvent('click', {bubbles: true, cancelable: true, detail: 2}))")
        # Still the one miner once the second click has long been handled.
        app.record()
        wait_until(lambda: len(app.events("miner-event", "stats")) >= 2, 60, "two stats events")
        self.assertEqual(app.miner_pids(), [miner])
        self.assertEqual(len([n for n in os.listdir(self.record) if n.startswith("pid-")]), 1)
        self.assertEqual(app.events("miner-stopped"), [])
        self.assertTrue(app.js_async("return await kyvHost.invoke('is_mining')"))
        app.js_async("return await kyvHost.invoke('stop_mining')")

    def test_a_miner_killed_from_outside_is_a_failure(self):
        app = self.open_standin("steady")
        self.click_start(app)
        miner = self.started_miner(app)
        app.wait_text("toggle", lambda t: t == "Stop mining", 60, "Stop mode")
        os.kill(miner, signal.SIGKILL)
        app.wait_text("toggle", lambda t: t == "Start mining", 60, "Start mode after the kill")
        wait_until(lambda: app.events("miner-stopped"), 60, "miner-stopped")
        self.assertEqual(app.events("miner-stopped"),
                         [{"code": None, "signal": 9, "signal_name": "SIGKILL"}])
        line = wait_until(lambda: app.js(
            "const l = [...document.querySelectorAll('#log > div')].map((l) => l.lastElementChild)"
            ".find((b) => b.textContent === 'miner ended by signal 9 (SIGKILL)');"
            "return l ? [l.textContent, l.className] : null"), 30, "the signal's line")
        self.assertEqual(line, ["miner ended by signal 9 (SIGKILL)", "l-bad"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gui", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--shots", required=True)
    global ARGS
    ARGS, rest = parser.parse_known_args()
    ARGS.gui = os.path.abspath(ARGS.gui)
    ARGS.lib = os.path.abspath(ARGS.lib)
    ARGS.shots = os.path.abspath(ARGS.shots)
    enter_namespace()
    with tempfile.TemporaryDirectory(prefix="kyv-window-net-") as folder:
        isolate_network(folder)
        run = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    sys.exit(0 if run.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
