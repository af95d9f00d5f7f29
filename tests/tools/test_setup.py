#!/usr/bin/env python3
"""scripts/setup.sh installs only what is missing or out of date, so that a second run needs no
network: its npm step on a lock folder of its own (a package packed here, no registry), and,
on a machine already set up, the whole script a second time with the registries unreachable."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"
# Nothing listens here: a registry request fails at once instead of reaching the network.
UNREACHABLE = "http://127.0.0.1:9/"
HAVE_NPM = shutil.which("npm") is not None and shutil.which("node") is not None


def offline_prefix() -> list[str]:
    """A network namespace with no route, where the system allows one; else nothing (the
    registries are still pointed at UNREACHABLE and the installers replaced by failing ones)."""
    if shutil.which("unshare") and subprocess.run(["unshare", "-rn", "true"],
                                                  capture_output=True).returncode == 0:
        return ["unshare", "-rn"]
    return []


def tree_state(folder: Path) -> str:
    """Every entry below folder with its size, change time and inode: any reinstall shows."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in sorted(dirnames + filenames):
            p = Path(dirpath) / name
            st = p.lstat()
            rows.append(f"{p.relative_to(folder)} {st.st_size} {st.st_ctime_ns} {st.st_ino}")
    return hashlib.sha256("\n".join(sorted(rows)).encode()).hexdigest()


class Sandbox:
    """A temporary folder with a bin/ of commands that record their calls in calls.log: an
    npm that records and then runs the real one, and, for the whole script, failing apt-get,
    sudo and npm."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.bin = tmp / "bin"
        self.bin.mkdir()
        self.log = tmp / "calls.log"
        self.log.touch()

    def command(self, name: str, body: str) -> None:
        path = self.bin / name
        path.write_text(f"#!/bin/sh\necho \"{name} $*\" >>'{self.log}'\n{body}\n")
        path.chmod(0o755)

    def calls(self) -> list[str]:
        return self.log.read_text().splitlines()

    def env(self) -> dict[str, str]:
        env = dict(os.environ)
        env["PATH"] = f"{self.bin}:{env['PATH']}"
        env["npm_config_registry"] = UNREACHABLE
        env["npm_config_cache"] = str(self.tmp / "npm-cache")
        env["npm_config_fetch_retries"] = "0"
        env["npm_config_update_notifier"] = "false"
        return env


@unittest.skipUnless(HAVE_NPM, "needs node and npm")
class NpmStep(unittest.TestCase):
    """npm_install_locked FOLDER, on a folder whose one dependency is a package packed here."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.box = Sandbox(self.tmp)
        self.box.command("npm", f"exec '{shutil.which('npm')}' \"$@\"")
        self.app = self.tmp / "app"
        self.app.mkdir()
        self.lock_to("1.0.0")
        self.box.log.write_text("")

    def tearDown(self):
        self._tmp.cleanup()

    def npm(self, *args: str, cwd: Path) -> None:
        subprocess.run(["npm", *args, "--no-audit", "--no-fund", "--loglevel=error"], cwd=cwd,
                       env=self.box.env(), check=True, capture_output=True, timeout=300)

    def lock_to(self, version: str) -> None:
        """The dependency at `version`, packed, and the app's lock naming it."""
        dep = self.tmp / f"dep-{version}"
        dep.mkdir()
        (dep / "package.json").write_text(json.dumps({"name": "kyv-fixture", "version": version}))
        (dep / "index.js").write_text(f"module.exports = {json.dumps(version)};\n")
        self.npm("pack", "--pack-destination", str(self.tmp), cwd=dep)
        (self.app / "package.json").write_text(json.dumps({
            "name": "app", "private": True,
            "dependencies": {"kyv-fixture": f"file:../kyv-fixture-{version}.tgz"}}))
        self.npm("install", "--package-lock-only", cwd=self.app)

    def install(self) -> subprocess.CompletedProcess:
        return subprocess.run(
            [*offline_prefix(), "bash", "-c",
             f"source '{SCRIPTS / 'npm-lock.sh'}' && npm_install_locked \"$1\"", "-", str(self.app)],
            env=self.box.env(), capture_output=True, text=True, timeout=300)

    def installed_version(self) -> str | None:
        try:
            return json.loads((self.app / "node_modules/kyv-fixture/package.json").read_text())[
                "version"]
        except FileNotFoundError:
            return None

    def test_installs_only_what_differs_from_the_lock(self):
        modules = self.app / "node_modules"
        # (what is done to the folder first, whether npm ci must run, the version after)
        cases = [
            ("nothing installed yet", lambda: None, True, "1.0.0"),
            ("all installed at the locked versions", lambda: None, False, "1.0.0"),
            ("a package at another version",
             lambda: (modules / "kyv-fixture/package.json").write_text(
                 json.dumps({"name": "kyv-fixture", "version": "0.9.0"})), True, "1.0.0"),
            ("a package removed", lambda: shutil.rmtree(modules / "kyv-fixture"), True, "1.0.0"),
            ("the lock moved on", lambda: self.lock_to("1.0.1"), True, "1.0.1"),
            ("again at the new lock", lambda: None, False, "1.0.1"),
        ]
        for what, change, runs, version in cases:
            with self.subTest(what):
                change()
                self.box.log.write_text("")
                before = tree_state(modules) if modules.exists() else None
                r = self.install()
                self.assertEqual(r.returncode, 0, r.stderr)
                ci = [c for c in self.box.calls() if c.startswith("npm ci")]
                self.assertEqual(len(ci), 1 if runs else 0, self.box.calls())
                self.assertEqual(self.installed_version(), version)
                if not runs:
                    self.assertEqual(tree_state(modules), before, "node_modules changed")

    def test_a_folder_without_a_lock_is_an_error(self):
        (self.app / "package-lock.json").unlink()
        r = self.install()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("has no package-lock.json", r.stderr)
        self.assertEqual(self.box.calls(), [])


class SecondRun(unittest.TestCase):
    """The whole script again on a machine it has set up (scripts/test.sh runs this file right
    after its set-up): no installer runs, nothing changes, and the registries are out of reach.
    """

    def test_a_second_run_needs_no_network_and_changes_nothing(self):
        modules = ROOT / "gui/web/test/node_modules"
        with tempfile.TemporaryDirectory() as tmp:
            box = Sandbox(Path(tmp))
            for name in ("apt-get", "sudo", "npm"):
                box.command(name, "exit 1")
            before = tree_state(modules) if modules.exists() else None
            status = Path("/var/lib/dpkg/status").stat().st_mtime_ns
            r = subprocess.run([*offline_prefix(), "bash", str(SCRIPTS / "setup.sh")],
                               env=box.env(), capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(box.calls(), [])
            self.assertIsNotNone(before, "the page's test packages were not installed")
            self.assertEqual(tree_state(modules), before, "node_modules changed")
            self.assertEqual(Path("/var/lib/dpkg/status").stat().st_mtime_ns, status)


if __name__ == "__main__":
    unittest.main()
