#!/usr/bin/env python3
"""The static PTX counter of src/backend/kernels/cuda/pipeline.py on a small module whose counts
are known by hand."""

import importlib.util
import sys
import unittest

spec = importlib.util.spec_from_file_location("pipeline", sys.argv.pop(1))
pipeline = importlib.util.module_from_spec(spec)
spec.loader.exec_module(pipeline)

# A declaration (no body), a device function with inline assembly (several instructions on a
# line, an inner scope) and an entry point.
MODULE = """
.version 8.0
.target sm_52
.address_size 64

.func  (.param .b64 func_retval0) _ZL8mulmod64yyy
(
	.param .b64 _ZL8mulmod64yyy_param_0
)
;
.func  (.param .b64 func_retval0) _ZL8mulmod64yyy
(
	.param .b64 _ZL8mulmod64yyy_param_0
)
{
	.reg .b32 	%r<9>;
	ld.param.u64 	%rd1, [_ZL8mulmod64yyy_param_0];
	// begin inline asm
	{ .reg .u32 p; mul.lo.u32 p, %r1, %r2; add.cc.u32 %r3, %r3, p; addc.u32 %r4, %r4, 0; }
	// end inline asm
	mul.hi.u32 	%r5, %r1, %r2;
	mul.wide.u32 	%rd2, %r1, %r2;
	mul.lo.s64 	%rd3, %rd1, %rd2;
	mad.lo.cc.u32 	%r6, %r1, %r2, %r3;
	madc.hi.cc.u32 	%r7, %r1, %r2, %r4;
	mad.lo.s32 	%r8, %r1, %r2, %r3;
	mul.rn.f32 	%f1, %f2, %f3;
	@%p1 bra 	$L__BB0_2;
	setp.lt.u64 	%p1, %rd1, %rd2;
	xor.b64 	%rd4, %rd1, %rd2;
	mov.u32 	%r1, %r2;
	cvt.u64.u32 	%rd5, %r1;
	st.param.b64 	[func_retval0], %rd4;
	ret;
}
.visible .entry kyvhash_scan(
	.param .u64 kyvhash_scan_param_0
)
{
	ld.global.nc.u64 	%rd1, [%rd2];
	ld.u64 	%rd3, [%rd2+8];
	ld.local.u64 	%rd4, [%rd5];
	ld.const.u32 	%r1, [K];
	@%p2 sub.cc.u32 	%r2, %r2, %r3;
	subc.u32 	%r4, %r4, 0;
	ret;
}
"""


class PtxCounts(unittest.TestCase):
    def test_counts_per_function(self):
        counts = pipeline.count_ptx(MODULE)
        self.assertEqual(list(counts), ["mulmod64", "kyvhash_scan"])
        self.assertEqual(counts["mulmod64"], {
            "mul.lo": 1, "mul.hi": 1, "mul.wide": 1, "mul64": 1, "mad": 1, "mad.cc": 2,
            "carry": 2, "loads": 0, "loads.nc": 0, "other": 2})
        self.assertEqual(counts["kyvhash_scan"], {
            "mul.lo": 0, "mul.hi": 0, "mul.wide": 0, "mul64": 0, "mad": 0, "mad.cc": 0,
            "carry": 2, "loads": 1, "loads.nc": 1, "other": 0})

    def test_kinds(self):
        cases = [("mul.lo.u32 %r1, %r2, %r3", "mul.lo"), ("mul.hi.u64 %rd1, %rd2, %rd3", "mul64"),
                 ("mul.wide.s32 %rd1, %r2, %r3", "mul.wide"), ("madc.lo.u32 a, b, c, d", "mad.cc"),
                 ("mad.wide.u32 %rd1, %r1, %r2, %rd2", "mad"), ("addc.cc.u32 a, b, c", "carry"),
                 ("add.s64 %rd1, %rd2, %rd3", "other"), ("add.f64 %fd1, %fd2, %fd3", None),
                 ("ld.global.u8 %rs1, [%rd1]", "loads"), ("ld.shared.u32 %r1, [s]", None),
                 ("ld.global.nc.v2.u64 {%rd1, %rd2}, [%rd3]", "loads.nc"),
                 ("st.global.u64 [%rd1], %rd2", None), ("", None)]
        for text, kind in cases:
            with self.subTest(text=text):
                self.assertEqual(pipeline.classify(text), kind)

    def test_mangled_names(self):
        for mangled, name in [("_ZL8inv_secp4u256", "inv_secp"), ("kyvhash_scan", "kyvhash_scan"),
                              ("_Z12sd_curve_sumPKy", "sd_curve_sum")]:
            with self.subTest(mangled=mangled):
                self.assertEqual(pipeline.readable(mangled), name)


if __name__ == "__main__":
    unittest.main()
