#!/usr/bin/env python3
"""The machine-code count (bench/machine_code_cost.py) refuses an image whose branches its rows
do not name, where a row indexed by position would count on and be wrong: window 16 built with a
never-taken branch planted in the curve products' pair sums, and the embedded window-16 image with
a conditional branch added or lost by hand. Each must exit non-zero and name the function and
the place; the untouched image must still count. It takes an image's loops from where the kernel
takes them: an image the module table does not name is refused, a loop whose counter runs other
trips than its table or ends on data is refused, and the module's defines and the image's chain
programs give the trips. As the build runs it, the report goes to a file and one line, the
last or the fault, to the output. And the runs it carries through a function's branches and
loops, on small functions of known weight.

  test_machine_code_rows.py COUNT_SCRIPT IMAGE PLANTED_IMAGE

IMAGE lies in the build's modules folder, beside its module table (modules.json).
"""

import importlib.util
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT, IMAGE, PLANTED = sys.argv[1:4]
del sys.argv[1:4]
TABLE = os.path.join(os.path.dirname(os.path.abspath(IMAGE)), "modules.json")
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


def run_count(data, *args, name="image.cubin", module=("--modules", TABLE,
                                                        "--module", "kyvhash_w16")):
    """The count of an image written to a file of that name in a folder of its own, as the
    module of window 16 of the build's table (or by the arguments given)."""
    with tempfile.TemporaryDirectory() as temp:
        path = os.path.join(temp, name)
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([sys.executable, SCRIPT, path, *module, *args],
                              capture_output=True, text=True)


def functions(data):
    return {f.name: f for f in count.functions_of(bytes(data), "kyvhash_scan")}


def loop_compare(data, name, bound):
    """The file offset of the compare that ends function name's loop, found by its bound."""
    offset, funcs = text_of(data)
    at = next(at for at, lo, _ in funcs[name].code
              if lo & 0x1FF == count.ISETP and (lo >> 9) & 7 == 4 and lo >> 32 == bound)
    return offset + at


def set_bound(data, name, bound, new):
    """The loop's compare made to test its counter against another constant."""
    at = loop_compare(data, name, bound)
    lo, hi = struct.unpack_from("<QQ", data, at)
    struct.pack_into("<QQ", data, at, (lo & 0xFFFFFFFF) | new << 32, hi)


def bound_in_register(data, name, bound):
    """The loop's compare made to test its counter against a register (the counter itself,
    which the loop writes): a bound the count cannot know."""
    at = loop_compare(data, name, bound)
    lo, hi = struct.unpack_from("<QQ", data, at)
    counter = (lo >> 24) & 0xFF
    lo = (lo & 0xFFFFFFFF & ~(7 << 9)) | 1 << 9 | counter << 32
    struct.pack_into("<QQ", data, at, lo, hi)


def constant_at(data, symbol):
    """The file offset and length of a kernel constant in the image."""
    sections = count.elf_sections(bytes(data))
    for name, shndx, value, length in count.elf_symbols(bytes(data), sections):
        if name == symbol:
            return sections[shndx][2] + value, length
    raise AssertionError(f"no constant {symbol}")


class Refusals(unittest.TestCase):
    def test_untouched_image_counts(self):
        result = run_count(bytearray(count.read_image(IMAGE)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("machine code per hash (sm_86", result.stdout)

    def test_build_takes_one_line(self):
        # As the build runs it: the report into a file, one line to the output; a fault named
        # in that line, and the build goes on.
        planted = bytearray(count.read_image(PLANTED))
        for data, last in ((count.read_image(IMAGE), "machine code per hash (sm_86, window 16)"),
                           (planted, "curve_mul4 (sm_86, window 16): the machine code has")):
            with self.subTest(last=last), tempfile.TemporaryDirectory() as temp:
                report = os.path.join(temp, "report.txt")
                result = run_count(data, "--out", report, "--keep-going")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
                self.assertIn(last, result.stdout)
                self.assertIn(f"(the report: {report})", result.stdout)
                with open(report, encoding="utf-8") as f:
                    self.assertIn(last, f.read().splitlines()[-1])

    def test_planted_branch_is_refused(self):
        # The planted branch adds no loop, and no function: only the row of branches can see it.
        planted = count.read_image(PLANTED)
        _, funcs = text_of(planted)
        _, plain = text_of(count.read_image(IMAGE))
        self.assertEqual(sorted(funcs), sorted(plain))
        self.assertEqual(len(funcs["curve_mul4"].loops), len(plain["curve_mul4"].loops))
        self.assertGreater(len(conditional_branches(funcs["curve_mul4"])),
                           len(conditional_branches(plain["curve_mul4"])))
        # Built as the shipped module is: the other functions' loops run the same trips.
        def trips(f):
            return [read if read is None else read[:1] + read[1:2] * (read[0] == "trips")
                    for read in (count.loop_counter(f, n) for n in range(len(f.loops)))]
        for name in sorted(set(funcs) - {"curve_mul4"}):
            self.assertEqual(trips(funcs[name]), trips(plain[name]), name)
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
        result = subprocess.run([sys.executable, SCRIPT, IMAGE, "--module", "kyvhash_w18"],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("window 18: the count's tables describe windows 16, 22, s22 only",
                      result.stderr)


class Loops(unittest.TestCase):
    """The loops' trips from where the kernel takes them: the module table names the image and
    its defines, the image holds its chain programs, and each loop's counter confirms its
    trips."""

    def test_image_must_be_one_the_module_table_names(self):
        data = count.read_image(IMAGE)
        cases = [
            # (file name, the count's module arguments, what it says)
            ("kyvhash_w16_copy.sm_86.deflate", ("--modules", TABLE),
             "kyvhash_w16_copy.sm_86.deflate: an image that the module table"),
            (os.path.basename(IMAGE), (), "no module table"),
            ("image.cubin", ("--modules", TABLE, "--module", "kyvhash_w99"),
             "--module kyvhash_w99: the module table"),
            (os.path.basename(IMAGE), ("--modules", TABLE, "--module", "kyvhash_build"),
             "kyvhash_build: the row builder's module"),
        ]
        for name, module, message in cases:
            with self.subTest(name=name, module=module):
                result = run_count(data, name=name, module=module)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, result.stderr)
        # Under its own name beside the table, and named by --module anywhere, it counts.
        for args in ((IMAGE,), (IMAGE, "--modules", TABLE, "--module", "kyvhash_w16")):
            result = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("machine code per hash (sm_86, window 16)", result.stdout)

    def test_trips_the_machine_code_shows_otherwise_are_refused(self):
        cases = [
            # (function, change, what the message says): stage 4's 64 steps (a counter by 32
            # bytes of its constants) made 80; its steps made to end on a value the loop
            # computes; the 256-bit power's 16 rows of 16 bits read as 32 rows of 8 bits
            ("kyvmix512", lambda d: set_bound(d, "kyvmix512", 64 * 32, 80 * 32),
             "runs 80 trips an entry in the machine code (R20 from 0 by 32, on while not 2560), "
             "80 a call, its trip table 64"),
            ("kyvmix512", lambda d: bound_in_register(d, "kyvmix512", 64 * 32),
             "ends by a value it cannot trace to a constant"),
            ("powtab256x2", lambda d: set_bound(d, "powtab256x2", 13, 29),
             "runs 15 trips an entry in the machine code"),
        ]
        for name, change, message in cases:
            with self.subTest(message=message):
                data = bytearray(count.read_image(IMAGE))
                change(data)
                result = run_count(data)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(f"{name} (sm_86, window 16): loop 1 of 1 (0x", result.stderr)
                self.assertIn(message, result.stderr)

    def test_module_defines_give_the_trips(self):
        # The module table's row without KYV_POW256_BITS=16: the kernel text's default of 8-bit
        # digits gives 15 trips of the table products, where the image runs 7.
        with open(TABLE, encoding="utf-8") as f:
            table = json.load(f)
        for row in table["modules"]:
            if row["name"] == "kyvhash_w16":
                self.assertIn("KYV_POW256_BITS=16", row["defines"])
                row["defines"].remove("KYV_POW256_BITS=16")
        with tempfile.TemporaryDirectory() as temp:
            path = os.path.join(temp, "modules.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(table, f)
            result = run_count(count.read_image(IMAGE),
                               module=("--modules", path, "--module", "kyvhash_w16"))
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("powtab256x2 (sm_86, window 16): loop 1 of 1", result.stderr)
        self.assertIn("runs 7 trips an entry in the machine code", result.stderr)
        self.assertIn("its trip table 15", result.stderr)

    def test_chain_program_is_read_from_the_image(self):
        # Ten more squarings on the 256-bit chain's last step: its squaring loop runs ten more
        # trips a call (32 calls a hash), its steps and shares as before.
        data = bytearray(count.read_image(IMAGE))
        at, length = constant_at(data, "KYV_X256_SQ")
        plain = count.Kernel(bytes(data), count.image_module(IMAGE, 86))
        data[at + length - 1] += 10
        more = count.Kernel(bytes(data), count.image_module(IMAGE, 86))
        f = functions(data)["expfix256x2"]
        loops = count.loops_of("expfix256x2", plain)
        self.assertEqual(count.loops_of("expfix256x2", more), [loops[0] + 10, loops[1]])
        self.assertIsInstance(count.loops_of("expfix256x2", more)[0], count.Varies)
        self.assertEqual(count.shares_of("expfix256x2", more),
                         count.shares_of("expfix256x2", plain))

        def issue(kernel):
            return count.call_counts(f, kernel, "a test")[1]["issue"]
        row, shares = count.branch_row(f.name, plain), count.shares_of(f.name, plain)
        trip = (count.weighted_counts(f, [loops[0] + 1, loops[1]], row, shares, "a test")[1]
                ["issue"] - issue(plain))
        self.assertGreater(trip, 0)
        self.assertAlmostEqual(issue(more) - issue(plain), 10 * trip)
        # The report's line of the function: its instructions of all 32 calls a hash.

        def reported(image):
            result = run_count(image, "--functions")
            self.assertEqual(result.returncode, 0, result.stderr)
            line = next(x for x in result.stdout.splitlines() if x.split()[:1] == [f.name])
            return int(line.split()[8])
        self.assertLessEqual(abs(reported(data) - reported(count.read_image(IMAGE))
                                 - 320 * trip), 1)


if __name__ == "__main__":
    unittest.main()
