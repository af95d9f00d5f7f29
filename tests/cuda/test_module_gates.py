#!/usr/bin/env python3
"""The module gates of src/backend/kernels/cuda/pipeline.py on small modules and ptxas logs."""

import importlib.util
import os
import sys
import tempfile
import unittest

spec = importlib.util.spec_from_file_location("pipeline", sys.argv.pop(1))
pipeline = importlib.util.module_from_spec(spec)
spec.loader.exec_module(pipeline)

HEADER = ".version 8.0\n.target sm_52\n.address_size 64\n"


def ptx(entries):
    return HEADER + "".join(f".visible .entry {e}(\n\t.param .u64 {e}_param_0\n)\n{{\n\tret;\n}}\n"
                            for e in entries)


def log(sm, figures):
    """A `ptxas -v` log: per entry (registers, stack, spill stores), with an out-of-line function
    whose own frame must not count for the entry before it."""
    text = "ptxas info    : 0 bytes gmem\n"
    for entry, (registers, stack, spill) in figures.items():
        text += (f"ptxas info    : Compiling entry function '{entry}' for 'sm_{sm}'\n"
                 f"ptxas info    : Function properties for {entry}\n"
                 f"    {stack} bytes stack frame, {spill} bytes spill stores, "
                 f"{spill} bytes spill loads\n"
                 f"ptxas info    : Used {registers} registers, used 0 barriers, {stack} bytes "
                 "cumulative stack size, 372 bytes cmem[0]\n"
                 "ptxas info    : Function properties for _ZL8inv_secp4u256\n"
                 "    64 bytes stack frame, 40 bytes spill stores, 40 bytes spill loads\n")
    return text


HASH = ("kyvhash_batch", "kyvhash_scan", "kyvmix_batch")
SIGNED = ("kyvhash_batch", "kyvhash_build_row", "kyvhash_scan")
BUILD = ("kyvhash_build_row",)
GOOD = (168, 3400, 0)
BUILDER = (120, 2080, 0)


class ModuleGates(unittest.TestCase):
    def check(self, kind, entries, sm, figures, ptx_entries=None):
        with tempfile.TemporaryDirectory() as temp:
            ptx_path = os.path.join(temp, "m.ptx")
            log_path = os.path.join(temp, "m.log")
            with open(ptx_path, "w") as f:
                f.write(ptx(entries if ptx_entries is None else ptx_entries))
            with open(log_path, "w") as f:
                f.write(log(sm, figures))
            manifest = {
                "max_registers": 168, "no_spill_sm": 86, "max_builder_stack": 2560,
                "builder_registers": {"build": {"75": 124, "86": 128},
                                      "signed": {"75": 126, "86": 128}},
                "bounded": list(HASH),
                "modules": [{"name": "m", "kind": kind, "ptx": ptx_path, "entries": list(entries),
                             "sass": [{"sm": sm, "log": log_path}]}]}
            faults, figures_lines = pipeline.check_modules(manifest)
            self.assertEqual(len(figures_lines), 0 if any("ptxas reports" in f for f in faults)
                             else 1)
            return faults

    def test_cases(self):
        # (what, kind, entries, sm, figures per entry, the fault expected or None)
        cases = [
            ("hash module within its bounds", "hash", HASH, 86, dict.fromkeys(HASH, GOOD), None),
            ("hash entry above the launch bounds", "hash", HASH, 86,
             {**dict.fromkeys(HASH, GOOD), "kyvmix_batch": (170, 3400, 0)},
             "m sm_86 kyvmix_batch: 170 registers, the launch bounds allow 168"),
            ("hash scan spills at the spill-free architecture", "hash", HASH, 86,
             {**dict.fromkeys(HASH, GOOD), "kyvhash_scan": (168, 3400, 8)},
             "m sm_86 kyvhash_scan: 8 bytes of spill stores"),
            ("hash scan spills elsewhere", "hash", HASH, 75,
             {**dict.fromkeys(HASH, GOOD), "kyvhash_scan": (168, 3400, 8)}, None),
            ("signed scan may spill a word", "signed", SIGNED, 86,
             {**dict.fromkeys(SIGNED, GOOD), "kyvhash_build_row": BUILDER,
              "kyvhash_scan": (168, 13848, 8)}, None),
            ("builder at its ceiling", "build", BUILD, 75, {"kyvhash_build_row": (124, 2080, 0)},
             None),
            ("builder above its ceiling", "build", BUILD, 86, {"kyvhash_build_row": (129, 2080, 0)},
             "m sm_86 kyvhash_build_row: 129 registers, above 128"),
            ("signed builder within its own ceiling", "signed", SIGNED, 75,
             {**dict.fromkeys(SIGNED, GOOD), "kyvhash_build_row": (126, 2080, 0)}, None),
            ("signed builder above its ceiling", "signed", SIGNED, 86,
             {**dict.fromkeys(SIGNED, GOOD), "kyvhash_build_row": (138, 2080, 0)},
             "m sm_86 kyvhash_build_row: 138 registers, above 128"),
            ("builder without a ceiling for the architecture", "build", BUILD, 120,
             {"kyvhash_build_row": (200, 2080, 0)}, None),
            ("builder spills", "signed", SIGNED, 120,
             {**dict.fromkeys(SIGNED, GOOD), "kyvhash_build_row": (128, 2112, 52)},
             "m sm_120 kyvhash_build_row: 52 bytes of spill stores"),
            ("builder's stack above its limit", "build", BUILD, 86,
             {"kyvhash_build_row": (120, 4128, 0)},
             "m sm_86 kyvhash_build_row: a stack frame of 4128 bytes, above 2560"),
        ]
        for what, kind, entries, sm, figures, fault in cases:
            with self.subTest(what):
                self.assertEqual(self.check(kind, entries, sm, figures),
                                 [] if fault is None else [fault])

    def test_entry_points(self):
        faults = self.check("build", BUILD, 86, {"kyvhash_build_row": BUILDER},
                            ptx_entries=("kyvhash_build_row", "kyvhash_scan"))
        self.assertEqual(faults[0], "m: entry points ['kyvhash_build_row', 'kyvhash_scan'], "
                                    "expected ['kyvhash_build_row']")
        self.assertEqual(faults[1:], ["m sm_86: ptxas reports ['kyvhash_build_row']"])


if __name__ == "__main__":
    unittest.main()
