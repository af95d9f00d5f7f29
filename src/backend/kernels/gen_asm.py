#!/usr/bin/env python3
"""Generates the CUDA inline assembly of the kernel's arithmetic and its host model.

Each low-level routine (products, squares and lazy folds on 2, 4 and 8 32-bit limbs) is written
once below as a list of PTX instructions: rows of wide multiply-adds (mad.wide.u32, one multiply
a partial product, where a low and a high multiply would be two), with the hardware carry flag
for the additions; and once more in the split form (a low and a high multiply a partial
product), which a build takes with KYV_SPLIT_PRODUCTS. From those lists the generator writes
  - kyv_asm.h, the PTX inline assembly that kyv_modular.cl includes (used under CUDA unless
    KYV_C_ARITH is defined), into the build folder at every build, and
  - tests/kernel/asm_model.hpp: plain C++ that executes the same instructions with an explicit
    carry flag, which the tests check bit for bit against the portable path.

  gen_asm.py --kernel FILE   write the inline assembly to FILE (left alone when unchanged)
  gen_asm.py                 rewrite the model
  gen_asm.py --check         exit 1 when the model differs from what the generator writes
"""
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[3]
MODEL = ROOT / "tests/kernel/asm_model.hpp"


class Block:
    """One asm statement: in-out words, inputs, scratch registers (32 and 64 bits) and
    instructions."""

    def __init__(self, inout, inputs, outputs=(), temps=("p", "q", "z"), wide=()):
        self.inout = list(inout)
        self.inputs = list(inputs)
        self.outputs = list(outputs)
        self.temps = list(temps)
        self.wide = list(wide)
        self.code = []

    def op(self, name, d, a, b, c=None):
        self.code.append((name, d, a, b, c))


def chain_op(first, last, n_ok=True):
    """add.cc for the first link, addc for the last (carry dropped), addc.cc between."""
    if first:
        return "add.cc"
    return "addc" if last else "addc.cc"


ROW_TEMPS = ("c", "lo", "hi", "z")
ROW_WIDE = ("x", "acc")


def row(b, x, ys, t_words, fresh):
    """One row of a product: t[k] = t[k] + x * ys[k] + carry, by 32 x 32 + 64 -> 64-bit
    multiply-adds, one wide multiply each (the addend, a word plus the carry word, cannot
    overflow them). fresh says the words t_words are all zero. Leaves the carry word in c."""
    for k, (y, t) in enumerate(zip(ys, t_words)):
        if k == 0:
            if fresh:
                b.op("mul.wide", "acc", x, y)
            else:
                b.op("pack", "x", t, "z")
                b.op("mad.wide", "acc", x, y, "x")
        else:
            if fresh:
                b.op("pack", "x", "c", "z")
            else:
                b.op("add.cc", "lo", t, "c")
                b.op("addc", "hi", "z", "0")
                b.op("pack", "x", "lo", "hi")
            b.op("mad.wide", "acc", x, y, "x")
        b.op("unpack", t, "c", "acc")


def mul_blocks(n):
    blocks = []
    for i in range(n):
        b = Block([f"t[{k}]" for k in range(i, i + n + 1)], [f"a[{i}]"] + [f"b[{j}]" for j in range(n)],
                  temps=ROW_TEMPS, wide=ROW_WIDE)
        b.op("mov", "z", "0", None)
        row(b, f"a[{i}]", [f"b[{j}]" for j in range(n)], [f"t[{i + j}]" for j in range(n)], i == 0)
        b.op("mov", f"t[{i + n}]", "c", None)
        blocks.append(b)
    return blocks


def sqr_blocks(n):
    blocks = []
    for i in range(n - 1):
        cols = range(i + 1, n)
        b = Block([f"t[{k}]" for k in range(2 * i + 1, i + n + 1)], [f"a[{i}]"] + [f"a[{j}]" for j in cols],
                  temps=ROW_TEMPS, wide=ROW_WIDE)
        b.op("mov", "z", "0", None)
        row(b, f"a[{i}]", [f"a[{j}]" for j in cols], [f"t[{i + j}]" for j in cols], i == 0)
        b.op("mov", f"t[{i + n}]", "c", None)
        blocks.append(b)
    d = Block([f"t[{k}]" for k in range(2 * n)], [])
    for k in range(2 * n):
        d.op(chain_op(k == 0, k == 2 * n - 1), f"t[{k}]", f"t[{k}]", f"t[{k}]")
    blocks.append(d)
    s = Block([f"t[{k}]" for k in range(2 * n)], [f"a[{i}]" for i in range(n)], wide=("acc",))
    for i in range(n):
        s.op("mul.wide", "acc", f"a[{i}]", f"a[{i}]")
        s.op("unpack", "p", "q", "acc")
        s.op("add.cc" if i == 0 else "addc.cc", f"t[{2 * i}]", f"t[{2 * i}]", "p")
        s.op("addc" if i == n - 1 else "addc.cc", f"t[{2 * i + 1}]", f"t[{2 * i + 1}]", "q")
    blocks.append(s)
    return blocks


def fold_blocks(n):
    """r = t_lo + t_hi * C as one row of multiply-adds, then the top word times C into r0, r1;
    the carry out of r1 is the result."""
    b = Block([], [f"t[{k}]" for k in range(2 * n)] + ["c32"], [f"r[{k}]" for k in range(n)] + ["carry"],
              temps=ROW_TEMPS, wide=ROW_WIDE)
    b.op("mov", "z", "0", None)
    # The row reads t[i] and writes r[i]: x * y with x = t[n + i], y = C.
    for i in range(n):
        if i == 0:
            b.op("pack", "x", "t[0]", "z")
        else:
            b.op("add.cc", "lo", f"t[{i}]", "c")
            b.op("addc", "hi", "z", "0")
            b.op("pack", "x", "lo", "hi")
        b.op("mad.wide", "acc", f"t[{n + i}]", "c32", "x")
        b.op("unpack", f"r[{i}]", "c", "acc")
    b.op("mul.wide", "acc", "c", "c32")
    b.op("unpack", "lo", "hi", "acc")
    b.op("add.cc", "r[0]", "r[0]", "lo")
    b.op("addc.cc", "r[1]", "r[1]", "hi")
    b.op("addc", "carry", "z", "0")
    return [b]


# The split form: each partial product as a low and a high multiply, added in two carry chains
# (the low halves in place, the high halves one word up). It takes twice the multiplies of the
# rows above but keeps fewer words live, so a module short of registers (the row builder's)
# builds with it (KYV_SPLIT_PRODUCTS).
def split_mul_blocks(n):
    blocks = []
    for i in range(n):
        b = Block([f"t[{k}]" for k in range(i, i + n + 1)], [f"a[{i}]"] + [f"b[{j}]" for j in range(n)])
        for j in range(n):
            b.op("mul.lo", "p", f"a[{i}]", f"b[{j}]")
            b.op("add.cc" if j == 0 else "addc.cc", f"t[{i + j}]", f"t[{i + j}]", "p")
        b.op("addc", f"t[{i + n}]", f"t[{i + n}]", "0")
        for j in range(n):
            b.op("mul.hi", "p", f"a[{i}]", f"b[{j}]")
            b.op(chain_op(j == 0, j == n - 1), f"t[{i + j + 1}]", f"t[{i + j + 1}]", "p")
        blocks.append(b)
    return blocks


def split_sqr_blocks(n):
    blocks = []
    for i in range(n - 1):
        cols = range(i + 1, n)
        b = Block([f"t[{k}]" for k in range(2 * i + 1, i + n + 1)], [f"a[{i}]"] + [f"a[{j}]" for j in cols])
        for j in cols:
            b.op("mul.lo", "p", f"a[{i}]", f"a[{j}]")
            b.op("add.cc" if j == i + 1 else "addc.cc", f"t[{i + j}]", f"t[{i + j}]", "p")
        b.op("addc", f"t[{i + n}]", f"t[{i + n}]", "0")
        for j in cols:
            b.op("mul.hi", "p", f"a[{i}]", f"a[{j}]")
            b.op(chain_op(j == i + 1, j == n - 1), f"t[{i + j + 1}]", f"t[{i + j + 1}]", "p")
        blocks.append(b)
    d = Block([f"t[{k}]" for k in range(2 * n)], [])
    for k in range(2 * n):
        d.op(chain_op(k == 0, k == 2 * n - 1), f"t[{k}]", f"t[{k}]", f"t[{k}]")
    blocks.append(d)
    s = Block([f"t[{k}]" for k in range(2 * n)], [f"a[{i}]" for i in range(n)])
    for i in range(n):
        s.op("mul.lo", "p", f"a[{i}]", f"a[{i}]")
        s.op("mul.hi", "q", f"a[{i}]", f"a[{i}]")
        s.op("add.cc" if i == 0 else "addc.cc", f"t[{2 * i}]", f"t[{2 * i}]", "p")
        s.op("addc" if i == n - 1 else "addc.cc", f"t[{2 * i + 1}]", f"t[{2 * i + 1}]", "q")
    blocks.append(s)
    return blocks


def split_fold_blocks(n):
    """r = t_lo + t_hi * C in two chains, then the top word times C into r0, r1; the carry out
    of r1 is the result."""
    b = Block([], [f"t[{k}]" for k in range(2 * n)] + ["c32"], [f"r[{k}]" for k in range(n)] + ["carry"],
              temps=("p", "q", "z", "e"))
    b.op("mov", "z", "0", None)
    for i in range(n):
        b.op("mul.lo", "p", f"t[{n + i}]", "c32")
        b.op("add.cc" if i == 0 else "addc.cc", f"r[{i}]", f"t[{i}]", "p")
    b.op("addc", "e", "z", "0")
    for i in range(n - 1):
        b.op("mul.hi", "p", f"t[{n + i}]", "c32")
        b.op("add.cc" if i == 0 else "addc.cc", f"r[{i + 1}]", f"r[{i + 1}]", "p")
    b.op("mul.hi", "p", f"t[{2 * n - 1}]", "c32")
    b.op("addc", "e", "e", "p")
    b.op("mul.lo", "p", "e", "c32")
    b.op("mul.hi", "q", "e", "c32")
    b.op("add.cc", "r[0]", "r[0]", "p")
    b.op("addc.cc", "r[1]", "r[1]", "q")
    b.op("addc", "carry", "z", "0")
    return [b]


def routines(mul, sqr, fold):
    out = []
    for n in (2, 4, 8):
        out.append((f"mul{n}", "(const u32* a, const u32* b, u32* t)", mul(n), n, "zero"))
        out.append((f"sqr{n}", "(const u32* a, u32* t)", sqr(n), n, "zero"))
        out.append((f"fold{n}", "(const u32* t, u32* r, u32 c32)", fold(n), n, "fold"))
    return out


ROUTINES = routines(mul_blocks, sqr_blocks, fold_blocks)
SPLIT_ROUTINES = routines(split_mul_blocks, split_sqr_blocks, split_fold_blocks)


def ptx_block(b):
    names = {}
    operands_out, operands_in = [], []
    idx = 0
    for v in b.outputs:
        names[v] = f"%{idx}"
        operands_out.append(f'"=&r"({v})')
        idx += 1
    for v in b.inout:
        names[v] = f"%{idx}"
        operands_out.append(f'"+r"({v})')
        idx += 1
    for v in b.inputs:
        if v in names:
            continue
        names[v] = f"%{idx}"
        operands_in.append(f'"r"({v})')
        idx += 1
    for t in b.temps + b.wide:
        names[t] = t
    lines = ["{", ".reg .u32 " + ", ".join(b.temps) + ";"]
    if b.wide:
        lines.append(".reg .u64 " + ", ".join(b.wide) + ";")
    for name, d, a, c, e in b.code:
        ref = lambda x: names.get(x, x)
        if name == "mov":
            lines.append(f"mov.u32 {ref(d)}, {ref(a)};")
        elif name == "pack":
            lines.append(f"mov.b64 {ref(d)}, {{{ref(a)}, {ref(c)}}};")
        elif name == "unpack":
            lines.append(f"mov.b64 {{{ref(d)}, {ref(a)}}}, {ref(c)};")
        elif name == "mad.wide":
            lines.append(f"mad.wide.u32 {ref(d)}, {ref(a)}, {ref(c)}, {ref(e)};")
        else:
            lines.append(f"{name}.u32 {ref(d)}, {ref(a)}, {ref(c)};")
    lines.append("}")
    body = "".join(f'      "{ln}\\n\\t"\n' for ln in lines)
    return f"  asm volatile(\n{body}      : {', '.join(operands_out)}\n      : {', '.join(operands_in)});\n"


def model_stmt(name, d, a, c, e):
    if name == "mov":
        return f"{d} = {a};"
    if name == "pack":
        return f"{d} = static_cast<u64>({c}) << 32 | {a};"
    if name == "unpack":
        return f"{d} = static_cast<u32>({c}); {a} = static_cast<u32>({c} >> 32);"
    if name == "mul.wide":
        return f"{d} = static_cast<u64>({a}) * {c};"
    if name == "mad.wide":
        return f"{d} = static_cast<u64>({a}) * {c} + {e};"
    if name == "mul.lo":
        return f"{d} = static_cast<u32>(static_cast<u64>({a}) * {c});"
    if name == "mul.hi":
        return f"{d} = static_cast<u32>((static_cast<u64>({a}) * {c}) >> 32);"
    if name == "add.cc":
        return f"s = static_cast<u64>({a}) + {c}; {d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32);"
    if name == "addc.cc":
        return f"s = static_cast<u64>({a}) + {c} + cf; {d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32);"
    if name == "addc":
        return f"{d} = static_cast<u32>(static_cast<u64>({a}) + {c} + cf);"
    raise ValueError(name)


def kernel_section():
    out = ["/* Generated by src/backend/kernels/gen_asm.py; do not edit.\n"
           " * CUDA inline assembly of the products, squares and lazy folds on 32-bit limbs, with\n"
           " * the hardware carry flag; the same results as the portable section of kyv_modular.cl. */\n",
           "#if defined(KYV_ASM_ARITH) && !defined(KYV_HOST_CXX)\n"]
    for guard, routines in (("#if !defined(KYV_SPLIT_PRODUCTS)", ROUTINES), ("#else", SPLIT_ROUTINES)):
        out.append(guard + "\n")
        for name, sig, blocks, n, kind in routines:
            if kind == "fold":
                out.append(f"DEVICE_FN u32 {name}_asm{sig} {{\n  u32 carry;\n")
            else:
                out.append(f"DEVICE_FN void {name}_asm{sig} {{\n")
                out.append(f"  for (int k = 0; k < {2 * n}; ++k) {{\n    t[k] = 0;\n  }}\n")
            for b in blocks:
                out.append(ptx_block(b))
            out.append("  return carry;\n}\n" if kind == "fold" else "}\n")
    out.append("#endif /* KYV_SPLIT_PRODUCTS */\n")
    out.append("#endif /* KYV_ASM_ARITH */\n")
    return "".join(out)


OP_KINDS = ("mul_lo", "mul_hi", "mul_wide", "mad_lo", "mad_hi", "mad_wide", "add", "mov")


def op_kind(name):
    """The kind an instruction counts as; None for the register pairings, which cost nothing."""
    if name in ("pack", "unpack"):
        return None
    if name == "mov":
        return "mov"
    if name.startswith("mul."):
        return {"mul.lo": "mul_lo", "mul.hi": "mul_hi", "mul.wide": "mul_wide"}[name]
    if name.startswith("mad"):
        return "mad_wide" if name == "mad.wide" else ("mad_lo" if ".lo" in name else "mad_hi")
    return "add"


def op_counts(blocks):
    counts = {k: 0 for k in OP_KINDS}
    for b in blocks:
        for ins in b.code:
            kind = op_kind(ins[0])
            if kind:
                counts[kind] += 1
    return counts


def model_routines(routines):
    out = []
    for name, sig, blocks, n, kind in routines:
        ops = op_counts(blocks)
        out.append(f"inline constexpr Ops {name}_ops = {{{', '.join(str(ops[k]) for k in OP_KINDS)}}};\n")
    out.append("\n")
    for name, sig, blocks, n, kind in routines:
        ret = "u32" if kind == "fold" else "void"
        out.append(f"inline {ret} {name}{sig} {{\n  u32 cf = 0;\n  u64 s = 0;\n")
        if kind == "fold":
            out.append("  u32 carry = 0;\n")
        else:
            out.append(f"  for (int k = 0; k < {2 * n}; ++k) {{\n    t[k] = 0;\n  }}\n")
        for b in blocks:
            out.append("  {\n    u32 " + ", ".join(f"{t} = 0" for t in b.temps) + ";\n")
            if b.wide:
                out.append("    u64 " + ", ".join(f"{t} = 0" for t in b.wide) + ";\n")
            for ins in b.code:
                out.append("    " + model_stmt(*ins) + "\n")
            out.append("    static_cast<void>(" + "); static_cast<void>(".join(b.temps + b.wide) + ");\n  }\n")
        out.append("  static_cast<void>(cf);\n  static_cast<void>(s);\n")
        out.append("  return carry;\n}\n\n" if kind == "fold" else "}\n\n")
    return out


def model_text():
    out = ["// clang-format off\n// Host model of the kernel's CUDA inline assembly (kyv_asm.h): the same instructions, executed\n"
           "// with an explicit carry flag. Generated by src/backend/kernels/gen_asm.py; do not edit.\n"
           "#pragma once\n\n#include <cstdint>\n\nnamespace kyv::asm_model {\n\n"
           "using u32 = std::uint32_t;\nusing u64 = std::uint64_t;\n\n"
           "// A routine's instructions by kind: multiplies, multiply-adds (the low and high ones in the\n"
           "// carry chain), additions in the carry chain, moves.\n"
           "struct Ops {\n  int mul_lo, mul_hi, mul_wide, mad_lo, mad_hi, mad_wide, add, mov;\n};\n\n"]
    out += model_routines(ROUTINES)
    out.append("// The split form (KYV_SPLIT_PRODUCTS).\nnamespace split {\n\n")
    out += model_routines(SPLIT_ROUTINES)
    out.append("}  // namespace split\n\n")
    out.append("}  // namespace kyv::asm_model\n")
    return "".join(out)


def write_if_changed(path, text):
    """Keeps the file and its time stamp when nothing changed, so nothing downstream rebuilds."""
    path = pathlib.Path(path)
    if path.exists() and path.read_text() == text:
        return
    fd, temp = tempfile.mkstemp(dir=path.parent, prefix=".tmp-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(temp, path)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--kernel"] and len(args) == 2:
        write_if_changed(args[1], kernel_section())
        return 0
    if args == ["--check"]:
        if not MODEL.exists() or MODEL.read_text() != model_text():
            print(f"gen_asm.py: out of date, run it again: {MODEL}")
            return 1
        return 0
    if args:
        print(__doc__, file=sys.stderr)
        return 2
    MODEL.write_text(model_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
