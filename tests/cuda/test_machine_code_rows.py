#!/usr/bin/env python3
"""The machine-code count (bench/machine_code_cost.py) refuses an image whose branches its rows
do not name, where a row indexed by position would count on and be wrong: window 16 built with a
never-taken branch planted in the curve products' pair sums, and the embedded window-16 image with
a conditional branch added or lost by hand. Each must exit non-zero and name the function and
the place; the untouched image must still count. And the runs it carries through a function's
branches and loops, on small functions of known weight.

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


def lose_inversion(data, name):
    """The function's first call of inv_secp made a NOP: the inversion is called less often than
    its stages say. Returns the callee."""
    offset, funcs = text_of(data)
    at, callee = next(c for c in funcs[name].calls if c[1] == "inv_secp")
    lo, hi = struct.unpack_from("<QQ", data, offset + at)
    struct.pack_into("<QQ", data, offset + at, (lo & ~0x1FF) | count.NOP, hi)
    return callee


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
        branches = "conditional branch(es) than its row names"
        cases = [
            # (function, change, what the message says, and where: the stretch holding the
            # change, or the callee)
            ("curve_mul4", add_branch, f"1 more {branches}"),
            ("curve_mul4", lose_branch, f"1 fewer {branches}"),
            # A function with a single branch, and one with loops and branches of every kind.
            ("kyvmix_s3", lose_branch, f"1 fewer {branches}"),
            ("sha3", add_branch, f"1 more {branches}"),
            # A call lost: the callee's calls a hash no longer add up.
            # (one of the four a call: the first level's)
            ("curve_mul4", lose_inversion, "its callers' sites call it 48 times a hash, its "
                                           "stages list 64"),
        ]
        for name, change, message in cases:
            with self.subTest(function=name, change=change.__name__):
                data = bytearray(count.read_image(IMAGE))
                at = change(data, name)
                result = run_count(data)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                if change is lose_inversion:
                    self.assertIn(f"{at} (sm_86, window 16): {message}", result.stderr)
                    continue
                self.assertIn(f"{name} (sm_86, window 16): the machine code has {message}",
                              result.stderr)
                # The stretch named holds the changed instruction.
                start, end = (int(x, 16) for x in re.search(
                    r"between (0x[0-9a-f]+) and (0x[0-9a-f]+)", result.stderr).groups())
                self.assertLessEqual(start, at)
                self.assertLessEqual(at, end)


# A function built from sm_86 encodings: integer additions (IADD3 without carries), branches
# guarded by P0 or always, and a return. `(op, target index)` per instruction.
ADD, IF, GO, RETURN = "add", "if", "go", "ret"
NO_CARRY = (7 << 17) | (7 << 20)


def function_of(program):
    f = count.Function("f", 0, 86)
    for k, (op, target) in enumerate(program):
        at = 16 * k
        if op == ADD:
            lo, hi = count.IADD3, NO_CARRY
        elif op == RETURN:
            lo, hi = count.RET | (7 << 12), 0
        else:
            field = (16 * target - at - 16) & ((1 << 50) - 1)
            guard = 0 if op == IF else 7
            lo = count.BRA | (guard << 12) | ((field & 0xFFFFFFFF) << 32)
            hi = field >> 32
            if 16 * target < at:
                f.loops.append((16 * target, at))
        f.code.append((at, lo, hi))
    return f


class Weights(unittest.TestCase):
    def test_runs_carried_through_branches_and_loops(self):
        cases = [
            # (what, program, trips, row, shares, ALU instructions a call)
            ("a share of a loop's runs steps over two of its additions",
             [(ADD, None), (ADD, None), (IF, 5), (ADD, None), (ADD, None), (ADD, None),
              (IF, 1), (ADD, None), (RETURN, None)],
             [10], "(a)", {"a": 0.3}, 1 + 10 + 7 + 7 + 10 + 1),
            ("a loop left by a jump on its last trip: its tail runs one trip less, the code after "
             "it once",
             [(ADD, None), (IF, 4), (ADD, None), (GO, 0), (ADD, None), (RETURN, None)],
             [10], "(b)", {"b": 0.1}, 10 + 9 + 1),
            ("a loop stepped over on some calls still runs its trips; after it, once",
             [(IF, 3), (ADD, None), (IF, 1), (ADD, None), (RETURN, None)],
             [5], "a()", {"a": 0.5}, 5 + 1),
            ("a taken branch skips its block, a rare return ends nothing",
             [(IF, 3), (ADD, None), (ADD, None), (ADD, None), (RETURN, None)],
             [], "t", {}, 1),
            ("an inner loop's trips count per call, its exit once an outer trip",
             [(ADD, None), (ADD, None), (IF, 1), (ADD, None), (IF, 0), (RETURN, None)],
             [12, 3], "(())", {}, 3 + 12 + 3),
        ]
        for what, program, trips, row, shares, alu in cases:
            with self.subTest(what):
                f = function_of(program)
                counts, pipes, _ = count.weighted_counts(f, trips, row, shares, "a fixture")
                self.assertAlmostEqual(counts["alu"], alu)
                self.assertAlmostEqual(pipes["alu"], alu)

    def test_unknown_window_is_refused(self):
        result = subprocess.run([sys.executable, SCRIPT, IMAGE, "--window", "18"],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("window 18: the count's tables describe windows 16, 22, s22 only",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
