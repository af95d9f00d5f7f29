#!/usr/bin/env python3
"""The test pool's start-up as a new user meets it: a setting it cannot start with ends it with
one line on standard error and exit status 2, never a traceback; its help describes every
option."""

from __future__ import annotations

import importlib.util
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

POOL = Path(__file__).resolve().parents[1] / "pool" / "kyv_test_pool.py"


def start(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(POOL), *args], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


class TestPoolStartUp(unittest.TestCase):
    def test_settings_it_cannot_start_with(self):
        with tempfile.TemporaryDirectory() as tmp, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            not_a_library = Path(tmp) / "libkyvhash.so"
            not_a_library.write_text("not a library\n")
            missing = Path(tmp) / "missing.so"
            cases = [
                ("missing library", ["--lib", str(missing)],
                 f"kyv_test_pool: --lib {missing}: no such file"),
                ("a folder as the library", ["--lib", tmp],
                 f"kyv_test_pool: --lib {tmp}: no such file"),
                ("a file that is no library", ["--lib", str(not_a_library)],
                 f"kyv_test_pool: --lib {not_a_library}: cannot be loaded ("),
                ("port in use", ["--port", str(port)],
                 f"kyv_test_pool: cannot listen on 127.0.0.1:{port}: "),
            ]
            for name, args, first_words in cases:
                with self.subTest(name):
                    result = start(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith(first_words), lines[0])
                    self.assertEqual(result.stdout, "")

    def test_bad_values_are_usage_errors(self):
        for args in (["--port", "70000"], ["--extranonce1", "xyz"], ["--difficulty", "a/b"]):
            with self.subTest(args):
                result = start(*args)
                self.assertEqual(result.returncode, 2)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn(args[0], result.stderr)

    def test_help_describes_every_option(self):
        spec = importlib.util.spec_from_file_location("kyv_test_pool", POOL)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        parser = module.build_parser()
        for action in parser._actions:
            with self.subTest(action.option_strings):
                self.assertTrue(action.help and len(action.help) > 10, action.help)
        text = start("--help").stdout
        for action in parser._actions:
            self.assertIn(action.option_strings[-1], text)


if __name__ == "__main__":
    unittest.main()
