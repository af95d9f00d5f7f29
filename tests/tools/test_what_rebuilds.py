#!/usr/bin/env python3
"""scripts/what-rebuilds.sh on a small CMake project of its own, whose sources are found by a
CONFIGURE_DEPENDS glob as the tree's are: what it lists for an edited header and source, and
that it leaves the files' times, and so the next build, as they were."""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "what-rebuilds.sh"

PROJECT = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.20)\n"
                      "project(probe CXX)\n"
                      "file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)\n"
                      "add_executable(probe ${sources})\n",
    "shared.hpp": "inline int shared() { return 1; }\n",
    "uses.cpp": '#include "shared.hpp"\nint uses() { return shared(); }\n',
    "alone.cpp": "int uses();\nint main() { return uses() - 1; }\n",
}


def run(*command: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(list(command), capture_output=True, text=True, timeout=300, cwd=cwd)


class WhatRebuilds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.source = Path(cls.temp.name) / "src"
        cls.build = Path(cls.temp.name) / "build"
        cls.source.mkdir()
        for name, text in PROJECT.items():
            (cls.source / name).write_text(text)
        for command in (("cmake", "-S", str(cls.source), "-B", str(cls.build), "-G", "Ninja"),
                        ("ninja", "-C", str(cls.build))):
            result = run(*command)
            assert result.returncode == 0, result.stdout + result.stderr

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def what_rebuilds(self, *files: str) -> subprocess.CompletedProcess:
        return run("bash", str(SCRIPT), str(self.build), *(str(self.source / f) for f in files))

    def test_lists_what_an_edit_rebuilds_and_leaves_the_tree_as_it_was(self):
        cases = [
            ("a header", ["shared.hpp"], ["uses.cpp.o", "Linking"]),
            ("a source alone", ["alone.cpp"], ["alone.cpp.o", "Linking"]),
            ("both", ["shared.hpp", "alone.cpp"], ["uses.cpp.o", "alone.cpp.o", "Linking"]),
        ]
        for name, files, wanted in cases:
            with self.subTest(name):
                before = {f: os.stat(self.source / f).st_mtime_ns for f in files}
                result = self.what_rebuilds(*files)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertNotIn("Re-running CMake", result.stdout)
                self.assertEqual(len(lines), len(wanted) + 1, result.stdout)
                for part in wanted:
                    self.assertTrue(any(part in line for line in lines), (part, result.stdout))
                self.assertEqual(lines[-1], f"what-rebuilds: {len(wanted)} step(s)")
                self.assertEqual({f: os.stat(self.source / f).st_mtime_ns for f in files},
                                 before)
                self.assertIn("no work to do", run("ninja", "-C", str(self.build)).stdout)

    def test_a_new_source_is_seen_through_the_glob(self):
        added = self.source / "added.cpp"
        added.write_text("int added() { return 0; }\n")
        try:
            result = self.what_rebuilds("added.cpp")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("added.cpp.o", result.stdout)
        finally:
            added.unlink()
            run("ninja", "-C", str(self.build))

    def test_refusals(self):
        cases = [
            ("no file", [str(self.build)], 2, "usage:"),
            ("a file that does not exist", [str(self.build), str(self.source / "gone.hpp")], 2,
             "what-rebuilds: no file"),
            ("no build tree", [str(self.source), str(self.source / "shared.hpp")], 2,
             "has no build.ninja"),
        ]
        for name, arguments, status, message in cases:
            with self.subTest(name):
                result = run("bash", str(SCRIPT), *arguments)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
