#!/usr/bin/env python3
"""The machine-code count (bench/machine_code_cost.py) refuses an image whose branches its rows
do not name, where a row indexed by position would count on and be wrong: window 16 built with a
never-taken branch planted in the curve products' pair sums, and the embedded window-16 image with
a conditional branch added or lost by hand. Each must exit non-zero and name the function and
the place; the untouched image must still count.

  test_machine_code_rows.py COUNT_SCRIPT IMAGE PLANTED_IMAGE
"""

import importlib.util
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT, IMAGE, PLANTED = sys.argv[1:4]
del sys.argv[1:4]
spec = importlib.util.spec_from_file_location("machine_code_cost", SCRIPT)
count = importlib.util.module_from_spec(spec)
spec.loader.exec_module(count)


def text_of(data):
    """(file offset of .text.kyvhash_scan, its functions)."""
    sections = count.elf_sections(data)
    offset = next(s[2] for s in sections if s[0] == ".text.kyvhash_scan")
    return offset, {f.name: f for f in count.functions_of(data, "kyvhash_scan")}


def conditional_branches(f):
    return [at for at, mark in count.branch_marks(f) if mark == "."]


def lose_branch(data, name):
    """The function's first conditional forward branch made a NOP: a branch its row names that
    the machine code lacks."""
    offset, funcs = text_of(data)
    at = conditional_branches(funcs[name])[0]
    lo, hi = struct.unpack_from("<QQ", data, offset + at)
    struct.pack_into("<QQ", data, offset + at, (lo & ~0x1FF) | count.NOP, hi)
    return at


def add_branch(data, name):
    """An integer instruction of the function, after its first conditional branch, replaced by a
    copy of that branch aimed at the next instruction: never taken in effect, and no row names
    it."""
    offset, funcs = text_of(data)
    f = funcs[name]
    first = conditional_branches(f)[0]
    lo, hi = struct.unpack_from("<QQ", data, offset + first)
    at = next(a for a, l, h in f.code if a > first and count.classify(l, h, f.sm) is not None
              and count.classify(l, h, f.sm)[0] == "alu")
    # Offset 0 from the end of the instruction: the next one.
    lo &= 0xFFFFFFFF
    hi &= ~0x3FFFF
    struct.pack_into("<QQ", data, offset + at, lo, hi)
    return at


def run_count(data):
    with tempfile.TemporaryDirectory() as temp:
        path = os.path.join(temp, "image.cubin")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)


class Refusals(unittest.TestCase):
    def test_untouched_image_counts(self):
        result = run_count(bytearray(count.read_image(IMAGE)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("machine code per hash (sm_86", result.stdout)

    def test_planted_branch_is_refused(self):
        # The planted branch adds no loop, and no function: only the row of branches can see it.
        planted = count.read_image(PLANTED)
        _, funcs = text_of(planted)
        _, plain = text_of(count.read_image(IMAGE))
        self.assertEqual(sorted(funcs), sorted(plain))
        self.assertEqual(len(funcs["curve_mul4"].loops), len(plain["curve_mul4"].loops))
        self.assertGreater(len(conditional_branches(funcs["curve_mul4"])),
                           len(conditional_branches(plain["curve_mul4"])))
        result = run_count(bytearray(planted))
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertRegex(result.stderr, r"curve_mul4 \(sm_86, window 16\): the machine code has "
                                        r"\d+ more conditional branch\(es\) than its row names "
                                        r"between 0x[0-9a-f]+ and 0x[0-9a-f]+")
        self.assertIn("match its row in BRANCHES", result.stderr)

    def test_hand_made_changes_are_refused(self):
        cases = [
            # (function, change, what the message says)
            ("curve_mul4", add_branch, "1 more"),
            ("curve_mul4", lose_branch, "1 fewer"),
            # A function with a single branch, and one with loops and branches of every kind.
            ("kyvmix_s3", lose_branch, "1 fewer"),
            ("sha3", add_branch, "1 more"),
        ]
        for name, change, message in cases:
            with self.subTest(function=name, change=change.__name__):
                data = bytearray(count.read_image(IMAGE))
                at = change(data, name)
                result = run_count(data)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(f"{name} (sm_86, window 16): the machine code has {message} "
                              "conditional branch(es) than its row names", result.stderr)
                # The stretch named holds the changed instruction.
                start, end = (int(x, 16) for x in re.search(
                    r"between (0x[0-9a-f]+) and (0x[0-9a-f]+)", result.stderr).groups())
                self.assertLessEqual(start, at)
                self.assertLessEqual(at, end)


if __name__ == "__main__":
    unittest.main()
