#!/usr/bin/env python3
"""scripts/check-kernel-text.py on small kernel trees written for each case: what it lets
through, what it reports, and its exit status."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-kernel-text.py"
KERNELS = "src/backend/kernels"
PASSED = ("check-kernel-text: in the {} kernel files no function body holds a preprocessor "
          "conditional and none chooses between whole definitions")

# The tree every case starts from: what the kernel text does and may keep doing.
CLEAN = {
    # The dialect's columns define the same names once a compiler.
    "kyv_dialect.h": "#if defined(__OPENCL_VERSION__)\n"
                     "#define GLOBAL __global\n"
                     "DEVICE_FN u64 join(u32 lo, u32 hi) {\n  return upsample(hi, lo);\n}\n"
                     "#elif defined(KYV_HOST_CXX)\n"
                     "#define GLOBAL\n"
                     "DEVICE_FN u64 join(u32 lo, u32 hi) {\n  return ((u64)hi << 32) | lo;\n}\n"
                     "#else\n"
                     "#define GLOBAL_ID() \\\n  ((u32)(blockIdx.x * blockDim.x + \\\n"
                     "         threadIdx.x))\n"
                     "#endif\n",
    # The form picks files and flags; variants of their own names, the choice folded.
    "kyvhash.cl": "#if defined(KYV_FORM_PORTABLE)\n#include \"a_c.cl\"\n#else\n"
                  "#include \"a_ptx.cl\"\n#endif\n"
                  "#if defined(KYV_PACKED)\n#define PACKED 1\n#else\n#define PACKED 0\n#endif\n",
    "a_c.cl": "DEVICE_FN u32 add(u32 a, u32 b) {\n  return a + b;\n}\n",
    "a_ptx.cl": "DEVICE_FN u32 add(u32 a, u32 b) {\n  return add_asm(a, b);\n}\n",
    "inverse.cl": "DEVICE_FN i32 steps_packed(i32 z) {\n  return z;\n}\n"
                  "DEVICE_FN i32 steps_apart(i32 z) {\n  return -z;\n}\n"
                  "DEVICE_FN i32 steps(i32 z) {\n"
                  "  if (PACKED) {\n    return steps_packed(z);\n  }\n"
                  "  return steps_apart(z);\n}\n",
    # One branch only: whether the entry points are there, not which.
    "entries.cl": "#if !defined(KYV_BUILD_ONLY)\n"
                  "KERNEL_FN void KYV_LAUNCH_BOUNDS(64, 6)\n"
                  "    scan(GLOBAL const u64* RESTRICT t, u32 n) {\n  run(t, n);\n}\n"
                  "#endif\n",
    # Types and tables chosen by a conditional are no function definitions; braces in comments
    # and strings are not the code's.
    "types.h": "#ifndef TYPES_H\n#define TYPES_H\n#if W == 2\n"
               "typedef struct {\n  u64 v[2];\n} word;\n"
               "CONST_ARR u64 K[2] = {1, 2};\n#else\n"
               "typedef struct {\n  u64 v[4];\n} word;\n#endif\n"
               "/* f(x) { #if */\nDEVICE_FN void g(void) {\n  p(\"}#if\");\n}\n#endif\n",
}


def run(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for name, text in files.items():
            path = root / KERNELS / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        # Other folders and kinds of file are not the kernel text.
        two = "#if A\nvoid f() {}\n#else\nvoid f() {}\n#endif\n"
        for other in (KERNELS + "/cuda/prelude.cuh", "tests/probes.cl"):
            (root / other).parent.mkdir(parents=True, exist_ok=True)
            (root / other).write_text(two)
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)],
                              capture_output=True, text=True, timeout=60)


class CheckKernelText(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run(CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [PASSED.format(len(CLEAN))])

    def test_findings(self):
        two_bodies = ("#if !defined(KYV_PACKED)\n"
                      "DEVICE_FN i32 steps(i32 z) {\n  return -z;\n}\n"
                      "#else\n"
                      "DEVICE_FN u32 top(u32 g) {\n  return g << 1;\n}\n"
                      "DEVICE_FN i32 steps(i32 z) {\n  return z;\n}\n"
                      "#endif\n")
        cases = [
            ("two bodies chosen by #if and #else", {"inverse.cl": two_bodies},
             ["inverse.cl:1: a conditional chooses between whole definitions (steps, top): "
              "#if !defined(KYV_PACKED)",
              "inverse.cl:9: steps defined a second time (first at line 2)"]),
            ("#ifdef and #elif, a body against a macro",
             {"low.cl": "#ifdef KYV_INLINE_PTX\n"
                        "DEVICE_FN i32 low30(u32 lo, u32 c) {\n  return mad(c, lo);\n}\n"
                        "#elif defined(KYV_COST)\n#define low30(lo, c) (lo)\n#endif\n"},
             ["low.cl:1: a conditional chooses between whole definitions (low30): "
              "#ifdef KYV_INLINE_PTX"]),
            ("a body in a nested conditional of the chosen branch",
             {"nested.cl": "#if A\n#if B\nDEVICE_FN void f(void) {\n}\n#endif\n#else\n"
                           "#define F 1\n#endif\n"},
             ["nested.cl:1: a conditional chooses between whole definitions (f): #if A"]),
            ("two guards that exclude each other",
             {"guards.cl": "#if defined(A)\nDEVICE_FN void f(void) {\n}\n#endif\n"
                           "#if !defined(A)\nDEVICE_FN void f(void) {\n  g();\n}\n#endif\n"},
             ["guards.cl:6: f defined a second time (first at line 2)"]),
            ("a header of the kernel text", {"forms.h": two_bodies},
             ["forms.h:1: a conditional chooses between whole definitions (steps, top): "
              "#if !defined(KYV_PACKED)",
              "forms.h:9: steps defined a second time (first at line 2)"]),
            ("a conditional inside a body, the dialect header's too",
             {"body.cl": "DEVICE_FN u32 f(u32 a) {\n#if A\n  return a;\n#else\n  return 0;\n"
                         "#endif\n}\n",
              "kyv_dialect.h": "DEVICE_FN u32 g(u32 a) {\n  #ifdef B\n  a = 1;\n  #endif\n"
                               "  return a;\n}\n"},
             ["body.cl:2: a preprocessor conditional inside a function body: #if A",
              "body.cl:4: a preprocessor conditional inside a function body: #else",
              "kyv_dialect.h:2: a preprocessor conditional inside a function body: #ifdef B"]),
        ]
        for name, added, expected in cases:
            with self.subTest(name):
                files = {**CLEAN, **added}
                result = run(files)
                self.assertEqual(result.stdout.splitlines(),
                                 [f"{KERNELS}/{line}" for line in expected])
                self.assertEqual(result.returncode, 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
