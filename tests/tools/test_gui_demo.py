#!/usr/bin/env python3
"""scripts/gui-demo.sh in a small tree of its own, whose set-up, build, pools and window are
stand-ins: the demo ends with the window's status, says when the window crashed, and in every
case ends its pools and a miner the window left running."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "gui-demo.sh"

# The pool announces that it listens, as the test pool does once its tables stand, and keeps
# running until it is ended.
POOL = """import os, sys, time
port = sys.argv[sys.argv.index("--port") + 1]
open(os.path.join(os.environ["DEMO_RECORD"], "pool-" + port), "w").write(str(os.getpid()))
print('{"event": "listening"}', flush=True)
while True:
    time.sleep(1)
"""

# The window: starts a miner it leaves running, then ends as DEMO_WINDOW says.
WINDOW = """#!/bin/bash
sleep 1000 &
echo $! >"$DEMO_RECORD/miner"
case "$DEMO_WINDOW" in
  closed) exit 0 ;;
  no-display) echo "kunde inte starta kyvpool miner: cannot open the display :99" >&2; exit 101 ;;
  crash) kill -SEGV $$ ;;
  killed) kill -KILL $$ ;;
esac
"""


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def executable(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


class GuiDemo(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.root = Path(temp.name) / "tree"
        self.record = Path(temp.name) / "record"
        self.record.mkdir()
        (self.root / "scripts").mkdir(parents=True)
        shutil.copy(SCRIPT, self.root / "scripts" / "gui-demo.sh")
        executable(self.root / "scripts" / "setup.sh", "exit 0\n")
        executable(self.root / "tests" / "pool" / "kyv_test_pool.py", POOL)
        executable(self.root / "build" / "demo" / "src" / "kyv-miner-gui", WINDOW)
        self.bin = Path(temp.name) / "bin"
        executable(self.bin / "cmake", "#!/bin/sh\nexit 0\n")  # configures and builds nothing

    def demo(self, window: str) -> subprocess.CompletedProcess:
        env = dict(os.environ, DEMO_WINDOW=window, DEMO_RECORD=str(self.record), DISPLAY=":99",
                   PATH=f"{self.bin}{os.pathsep}{os.environ['PATH']}")
        return subprocess.run(["bash", str(self.root / "scripts" / "gui-demo.sh")], env=env,
                              capture_output=True, text=True, timeout=120)

    def left_running(self) -> list[int]:
        """The pools' and the miner's processes that still run, once they had time to go."""
        pids = [int((self.record / name).read_text()) for name in ("pool-3111", "pool-3112",
                                                                    "miner")]
        deadline = time.monotonic() + 30
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        return [p for p in pids if alive(p)]

    def test_the_window_status_is_the_demo_status(self):
        cases = [
            ("closed", 0, None),
            ("no-display", 101, "gui-demo: the window ended with exit status 101"),
            ("crash", 139, "gui-demo: the window crashed: kyv-miner-gui ended by signal 11 "
                           "(SIGSEGV)"),
            ("killed", 137, "gui-demo: the window was ended: kyv-miner-gui ended by signal 9 "
                            "(SIGKILL)"),
        ]
        for window, status, line in cases:
            with self.subTest(window):
                done = self.demo(window)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                lines = done.stderr.splitlines()
                if line is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertIn(line, lines)
                self.assertIn("gui-demo: test pools stopped", done.stdout)
                self.assertEqual(self.left_running(), [])


if __name__ == "__main__":
    unittest.main()
