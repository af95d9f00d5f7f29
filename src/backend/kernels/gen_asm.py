#!/usr/bin/env python3
"""Generates the CUDA inline assembly of the kernel's arithmetic and its host model.

Each low-level routine (products, squares and lazy folds on 2, 4 and 8 32-bit limbs, the
secp256k1 reduction and the canonical test) is written once below as a list of PTX instructions:
rows of wide multiply-adds (mad.wide.u32, one multiply a partial product, where a low and a high
multiply would be two) whose additions inside a row are plain 64-bit sums, and the hardware
carry flag for the chains between rows; and once more in the split form (a low and a high
multiply a partial product), which a build takes with KYV_SPLIT_PRODUCTS. The carry chains of the additions and
subtractions outside the products (on 64-bit limbs or 32-bit words, in both forms) are lists of
the same kind. From those lists the generator writes
  - kyv_asm.h, the PTX inline assembly that kyv_uint.cl includes (used under CUDA unless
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

    def __init__(self, inout, inputs, outputs=(), temps=("p", "q"), wide=(), zero=False, bits=32,
                 pure=False):
        self.bits = bits  # the width of every word and scratch register but the wide ones
        self.pure = pure  # no side effect: the compiler may drop or share the statement
        self.inout = list(inout)
        self.inputs = list(inputs)
        self.outputs = list(outputs)
        self.temps = list(temps)
        self.wide = list(wide)
        self.zero = zero  # takes the input z, a zero word
        self.code = []

    def op(self, name, d, a, b, c=None):
        self.code.append((name, d, a, b, c))


def chain_op(first, last):
    """add.cc for the first link, addc for the last (carry dropped), addc.cc between."""
    if first:
        return "add.cc"
    return "addc" if last else "addc.cc"


# z is the zero register, an input (the machine code has one for free), so that a word widens to
# a 64-bit addend by pairing it with z.
ROW_TEMPS = ("lo", "h0", "h1")
ROW_WIDE = ("x", "y", "acc")


def multiplies(b, x):
    """The wide product and multiply-add of x by a word, into acc (an immediate goes second)."""
    if x.isdigit():
        return (lambda y: b.op("mul.wide", "acc", y, x)), \
            (lambda y, addend: b.op("mad.wide", "acc", y, x, addend))
    return (lambda y: b.op("mul.wide", "acc", x, y)), \
        (lambda y, addend: b.op("mad.wide", "acc", x, y, addend))


def chain_high_words(b, ys, t_words, top, product):
    """Each product's low word plus the high word of the product before, in one carry chain into
    t_words, the last high word into top; product(k, y) leaves product k in acc."""
    hs = ("h0", "h1")
    for k, (y, t) in enumerate(zip(ys, t_words)):
        product(k, y)
        if k == 0:
            b.op("unpack", t, hs[0], "acc")
        else:
            b.op("unpack", "lo", hs[k % 2], "acc")
            b.op(chain_op(k == 1, False), t, "lo", hs[(k - 1) % 2])
    b.op("addc", top, hs[(len(ys) - 1) % 2], "0")


def row(b, x, ys, t_words, top, fresh, src=None):
    """One row of a product: t_words + x * ys into t_words and the fresh word top.

    Each 32 x 32 -> 64-bit product takes its word of t and the high word of the product before
    it (x * y + t + h cannot overflow 64 bits) in plain 64-bit additions, with no carry flag: a
    wide multiply-add, then the high word added as a 64-bit sum. ptxas adds the two words to the
    product's low half in one three-input addition with two carries out and takes them into the
    high half, two carry instructions a product where a carry chain beside the multiply-adds
    costs three. A fresh row (t_words all zero) has only the high words to add: one carry chain
    beside the products. src, when given, are the words added in place of t_words' own."""
    src = src or t_words
    mul, mad = multiplies(b, x)
    if fresh and len(ys) > 1:
        chain_high_words(b, ys, t_words, top, lambda k, y: mul(y))
        return
    for k, (y, t, w) in enumerate(zip(ys, t_words, src)):
        if fresh:
            mul(y)
        else:
            b.op("pack", "x", w, "z")
            mad(y, "x")
            if k > 0:
                b.op("pack", "y", "h0", "z")
                b.op("add.wide", "acc", "acc", "y")
        b.op("unpack", t, top if k == len(ys) - 1 else "h0", "acc")


def carry_row(b, x, ys, t_words, top, fresh, src=None):
    """The row of row() with the hardware carry flag: each wide multiply-add takes its own word
    of t as the addend, and one carry chain adds the high words one word up (a fresh row chains
    each high word into the next product as its addend). ptxas splits the addend off again, three
    carry instructions a product; but the form keeps the signed-digit modules' batch kernels one
    register lower (KYV_CARRY_ROWS)."""
    src = src or t_words
    mul, mad = multiplies(b, x)
    if fresh:
        for k, (y, t) in enumerate(zip(ys, t_words)):
            if k == 0:
                mul(y)
            else:
                b.op("pack", "x", "h0", "z")
                mad(y, "x")
            b.op("unpack", t, top if k == len(ys) - 1 else "h0", "acc")
        return
    if len(ys) == 1:
        b.op("pack", "x", src[0], "z")
        mad(ys[0], "x")
        b.op("unpack", t_words[0], top, "acc")
        return

    def product(k, y):
        b.op("pack", "x", src[k], "z")
        mad(y, "x")
    chain_high_words(b, ys, t_words, top, product)


def row_wide(row):
    """The 64-bit scratch registers of a row form."""
    return ("x", "acc") if row is carry_row else ROW_WIDE


def row_block(inout, inputs, row):
    return Block(inout, inputs + ["z"], temps=ROW_TEMPS, wide=row_wide(row), zero=True)


def mul_blocks(n, row=row):
    blocks = []
    for i in range(n):
        b = row_block([f"t[{k}]" for k in range(i, i + n + 1)], [f"a[{i}]"] + [f"b[{j}]" for j in range(n)],
                      row)
        row(b, f"a[{i}]", [f"b[{j}]" for j in range(n)], [f"t[{i + j}]" for j in range(n)], f"t[{i + n}]",
            i == 0)
        blocks.append(b)
    return blocks


def sqr_blocks(n, row=row):
    """The cross products once (rows of the upper triangle), doubled, then the squares added
    along the even word pairs. Word 0 is zero until the squares, so the doubling starts at word
    1. The plain-sum rows double by funnel shifts, top word first (each word takes the top bit of
    the one below, still undoubled): they need no carry, so ptxas may schedule them freely and
    keeps one more instruction off the chains; the carry rows keep the chain of each word onto
    itself, which leaves their modules as they were."""
    blocks = []
    for i in range(n - 1):
        cols = range(i + 1, n)
        b = row_block([f"t[{k}]" for k in range(2 * i + 1, i + n + 1)], [f"a[{i}]"] + [f"a[{j}]" for j in cols],
                      row)
        row(b, f"a[{i}]", [f"a[{j}]" for j in cols], [f"t[{i + j}]" for j in cols], f"t[{i + n}]", i == 0)
        blocks.append(b)
    d = Block([f"t[{k}]" for k in range(1, 2 * n)], [])
    if row is carry_row:
        for k in range(1, 2 * n):
            d.op(chain_op(k == 1, k == 2 * n - 1), f"t[{k}]", f"t[{k}]", f"t[{k}]")
    else:
        for k in range(2 * n - 1, 1, -1):
            d.op("shf.l", f"t[{k}]", f"t[{k - 1}]", f"t[{k}]")
        d.op("shl", "t[1]", "t[1]", "1")
    blocks.append(d)
    s = Block([f"t[{k}]" for k in range(2 * n)], [f"a[{i}]" for i in range(n)], temps=("p", "q"), wide=("acc",))
    for i in range(n):
        s.op("mul.wide", "acc", f"a[{i}]", f"a[{i}]")
        if i == 0:
            s.op("unpack", "t[0]", "q", "acc")
            s.op("add.cc", "t[1]", "t[1]", "q")
            continue
        s.op("unpack", "p", "q", "acc")
        s.op("addc.cc", f"t[{2 * i}]", f"t[{2 * i}]", "p")
        s.op("addc" if i == n - 1 else "addc.cc", f"t[{2 * i + 1}]", f"t[{2 * i + 1}]", "q")
    blocks.append(s)
    return blocks


def renamed(blocks, names):
    """The blocks with their words renamed (names maps a word such as "a[0]" to its new name)."""
    def r(v):
        return names.get(v, v) if isinstance(v, str) else v
    for b in blocks:
        b.inout = [r(v) for v in b.inout]
        b.inputs = [r(v) for v in b.inputs]
        b.outputs = [r(v) for v in b.outputs]
        b.code = [(op, r(d), r(a), r(c), r(e)) for op, d, a, c, e in b.code]
    return blocks


def mul8_halves_blocks():
    """The 8-word product by halves (Karatsuba): z0 = a_lo * b_lo into t[0..7], z2 = a_hi * b_hi
    into t[8..15], z1 = (a_lo + a_hi) * (b_lo + b_hi) into m, then t += (z1 - z0 - z2) * 2^128.
    48 multiplies where the rows take 64, for about 17 more additions a product: the multiply
    pipe is the busier, so the powers take it where the ALU has room. The half sums' carries ca,
    cb add b's and a's half sum at m[4..7] and ca * cb at m[8]; z1 - z0 - z2 (a_lo * b_hi +
    a_hi * b_lo) fits 9 words."""
    s = Block([], [f"a[{k}]" for k in range(8)] + [f"b[{k}]" for k in range(8)] + ["z"],
              [f"sa[{k}]" for k in range(4)] + [f"sb[{k}]" for k in range(4)] + ["ca", "cb"], temps=(),
              zero=True)
    for x, y, c in (("a", "sa", "ca"), ("b", "sb", "cb")):
        for k in range(4):
            s.op(chain_op(k == 0, False), f"{y}[{k}]", f"{x}[{k}]", f"{x}[{k + 4}]")
        s.op("addc", c, "z", "0")
    blocks = [s] + mul_blocks(4)
    blocks += renamed(mul_blocks(4), {**{f"a[{i}]": f"a[{i + 4}]" for i in range(4)},
                                      **{f"b[{i}]": f"b[{i + 4}]" for i in range(4)},
                                      **{f"t[{i}]": f"t[{i + 8}]" for i in range(8)}})
    blocks += renamed(mul_blocks(4), {**{f"a[{i}]": f"sa[{i}]" for i in range(4)},
                                      **{f"b[{i}]": f"sb[{i}]" for i in range(4)},
                                      **{f"t[{i}]": f"m[{i}]" for i in range(8)}})
    c = Block([f"m[{k}]" for k in range(4, 8)],
              [f"sa[{k}]" for k in range(4)] + [f"sb[{k}]" for k in range(4)] + ["ca", "cb", "z"], ["m8"],
              temps=("ma", "mb", "x0", "x1", "x2", "x3"), zero=True)
    c.op("sub", "ma", "z", "ca")
    c.op("sub", "mb", "z", "cb")
    for words, mask, last in (("sb", "ma", ("addc", "m8", "z", "0")), ("sa", "mb", None)):
        for k in range(4):
            c.op("and", f"x{k}", f"{words}[{k}]", mask)
        for k in range(4):
            c.op(chain_op(k == 0, False), f"m[{k + 4}]", f"m[{k + 4}]", f"x{k}")
        if last:
            c.op(*last)
    c.op("and", "x0", "ca", "cb")
    c.op("addc", "m8", "m8", "x0")
    # u = z0 + z2 in 9 words, m -= u, then m added into t from word 4 on.
    mid = [f"m[{k}]" for k in range(8)] + ["m8"]
    d = Block(mid + [f"t[{k}]" for k in range(4, 16)], [f"t[{k}]" for k in range(4)] + ["z"],
              temps=tuple(f"u{k}" for k in range(9)), zero=True)
    for k in range(8):
        d.op(chain_op(k == 0, False), f"u{k}", f"t[{k}]", f"t[{k + 8}]")
    d.op("addc", "u8", "z", "0")
    for k in range(9):
        d.op("sub.cc" if k == 0 else "subc" if k == 8 else "subc.cc", mid[k], mid[k], f"u{k}")
    for k in range(4, 16):
        d.op(chain_op(k == 4, k == 15), f"t[{k}]", f"t[{k}]",
             mid[k - 4] if k < 13 else "0")
    return blocks + [c, d]


def fold_blocks(n, row=row, low=False):
    """r = t_lo + t_hi * C as one row over the words of t_lo; then the top word times C (C <
    2^16, so the top word is at most 2^16 and its product fits 32 bits) into r0, r1. The carry
    out of r1 is the result. With low, for C < 2^8: the top word's product (under 2^16) goes to
    r0 alone, and the result is the carry out of r0 (a chance under 2^-16, standing for 2^32),
    which the caller takes on up from word 1: one link less on every fold."""
    b = Block([], [f"t[{k}]" for k in range(2 * n)] + ["c32", "z"], [f"r[{k}]" for k in range(n)] + ["carry"],
              temps=ROW_TEMPS, wide=row_wide(row), zero=True)
    row(b, "c32", [f"t[{n + i}]" for i in range(n)], [f"r[{i}]" for i in range(n)], "lo", False,
        [f"t[{i}]" for i in range(n)])
    b.op("mad.lo.cc", "r[0]", "lo", "c32", "r[0]")
    if not low:
        b.op("addc.cc", "r[1]", "r[1]", "0")
    b.op("addc", "carry", "z", "0")
    return [b]


def secp_blocks(row=row, stop=True):
    """r = t_lo + t_hi * (2^32 + 977) lazily: the row of t_hi * 977 over t_lo; then t_hi added
    one word up, and the top (under 2^33, in c and ch) times 2^32 + 977 added back at words 0 to
    2. With stop, the result is the carry out of word 2, which the caller takes on up only when
    it is set (a chance of about 2^-31), so the common case has no chain through words 3 to 7;
    without, the chain runs on and the result is the carry out of word 7 (the rows with the
    carry flag, whose modules keep their registers so). Two statements, so that t_lo is free
    after the first."""
    a = Block([], [f"t[{k}]" for k in range(16)] + ["z"], [f"r[{k}]" for k in range(8)] + ["c"],
              temps=ROW_TEMPS, wide=row_wide(row), zero=True)
    row(a, "977", [f"t[{8 + i}]" for i in range(8)], [f"r[{i}]" for i in range(8)], "c", False,
        [f"t[{i}]" for i in range(8)])
    b = Block([f"r[{k}]" for k in range(8)] + ["c"], [f"t[{k}]" for k in range(8, 16)] + ["z"], ["carry"],
              temps=("lo", "h0", "h1", "ch"), wide=row_wide(row), zero=True)
    for i in range(1, 8):
        b.op("add.cc" if i == 1 else "addc.cc", f"r[{i}]", f"r[{i}]", f"t[{7 + i}]")
    b.op("addc.cc", "c", "c", "t[15]")
    b.op("addc", "ch", "z", "0")
    # The top v = c + ch * 2^32: v * 977 = c * 977 + ch * 977 * 2^32, and v * 2^32.
    b.op("pack", "x", "r[0]", "z")
    b.op("mad.wide", "acc", "c", "977", "x")
    b.op("unpack", "r[0]", "h0", "acc")
    b.op("mad.lo", "h0", "ch", "977", "h0")
    b.op("add.cc", "lo", "c", "h0")
    b.op("addc", "h1", "ch", "0")
    b.op("add.cc", "r[1]", "r[1]", "lo")
    b.op("addc.cc", "r[2]", "r[2]", "h1")
    if not stop:
        for i in range(3, 8):
            b.op("addc.cc", f"r[{i}]", f"r[{i}]", "0")
    b.op("addc", "carry", "z", "0")
    return [a, b]


def over_blocks(n):
    """Whether r + c1 * 2^32 + c0 overflows n words (the test of r >= 2^(32n) - C): the carry
    chain alone, its sums dropped."""
    b = Block([], [f"r[{k}]" for k in range(n)] + ["c0", "c1", "z"], ["carry"], temps=("d",), zero=True)
    b.op("add.cc", "d", "r[0]", "c0")
    b.op("addc.cc", "d", "r[1]", "c1")
    for i in range(2, n):
        b.op("addc.cc", "d", f"r[{i}]", "0")
    b.op("addc", "carry", "z", "0")
    return [b]


# Carry chains on whole words, for the additions and subtractions outside the products: the
# 64-bit forms take the limbs of u128 and u256 as they are (one link a limb instead of two), the
# 32-bit one the word arrays of the secp256k1 reduction. All are pure, so the compiler drops or
# shares them like the C they stand for.
def add_words_blocks(n):
    """r = a + b modulo 2^(64n)."""
    b = Block([], [f"a[{k}]" for k in range(n)] + [f"b[{k}]" for k in range(n)],
              [f"r[{k}]" for k in range(n)], temps=(), bits=64, pure=True)
    for k in range(n):
        b.op(chain_op(k == 0, k == n - 1), f"r[{k}]", f"a[{k}]", f"b[{k}]")
    return [b]


def fadd_blocks():
    """r = a + b on 4 limbs, less 2^256 - c when that reached it: the carry out of a + b and of
    the test r + c (its sums dropped) as a mask that selects c, no branch and no second sum."""
    b = Block([], [f"a[{k}]" for k in range(4)] + [f"b[{k}]" for k in range(4)] + ["c", "z"],
              [f"r[{k}]" for k in range(4)], temps=("e", "m"), zero=True, bits=64, pure=True)
    for k in range(4):
        b.op("add.cc" if k == 0 else "addc.cc", f"r[{k}]", f"a[{k}]", f"b[{k}]")
    b.op("addc", "e", "z", "0")
    b.op("add.cc", "m", "r[0]", "c")
    for k in range(1, 4):
        b.op("addc.cc", "m", f"r[{k}]", "0")
    b.op("addc", "e", "e", "0")
    # m = all ones when e (0, 1 or 2) is not 0: 0 - e borrows exactly then.
    b.op("sub.cc", "m", "z", "e")
    b.op("subc", "m", "z", "0")
    b.op("and", "m", "m", "c")
    b.op("add.cc", "r[0]", "r[0]", "m")
    for k in range(1, 4):
        b.op("addc" if k == 3 else "addc.cc", f"r[{k}]", f"r[{k}]", "0")
    return [b]


def fsub_blocks():
    """r = a - b on 4 limbs, then c taken off once more (2^256 - c added) when that borrowed:
    the borrow as a mask selects c, no branch."""
    b = Block([], [f"a[{k}]" for k in range(4)] + [f"b[{k}]" for k in range(4)] + ["c", "z"],
              [f"r[{k}]" for k in range(4)], temps=("m",), zero=True, bits=64, pure=True)
    for k in range(4):
        b.op("sub.cc" if k == 0 else "subc.cc", f"r[{k}]", f"a[{k}]", f"b[{k}]")
    b.op("subc", "m", "z", "0")
    b.op("and", "m", "m", "c")
    b.op("sub.cc", "r[0]", "r[0]", "m")
    for k in range(1, 4):
        b.op("subc" if k == 3 else "subc.cc", f"r[{k}]", f"r[{k}]", "0")
    return [b]


def fadd_low_blocks():
    """r = a + b on 4 limbs, with c added to limb 0 when that carried out (2^256 - c taken off):
    the carry as a mask selects c, no branch. The result is the carry out of limb 0, which the
    caller takes on up (a chance of about 2^-31); the test of r >= p without a carry is the
    caller's too."""
    b = Block([], [f"a[{k}]" for k in range(4)] + [f"b[{k}]" for k in range(4)] + ["c", "z"],
              [f"r[{k}]" for k in range(4)] + ["carry"], temps=("m",), zero=True, bits=64, pure=True)
    for k in range(4):
        b.op("add.cc" if k == 0 else "addc.cc", f"r[{k}]", f"a[{k}]", f"b[{k}]")
    b.op("addc", "m", "z", "0")
    # m = all ones when the sum carried out: 0 - m borrows exactly then.
    b.op("sub.cc", "m", "z", "m")
    b.op("subc", "m", "z", "0")
    b.op("and", "m", "m", "c")
    b.op("add.cc", "r[0]", "r[0]", "m")
    b.op("addc", "carry", "z", "0")
    return [b]


def sub_borrow_blocks(n):
    """r = a - b modulo 2^(64n); the result is all ones when that borrowed (a < b), else 0."""
    b = Block([], [f"a[{k}]" for k in range(n)] + [f"b[{k}]" for k in range(n)] + ["z"],
              [f"r[{k}]" for k in range(n)] + ["carry"], temps=(), zero=True, bits=64, pure=True)
    for k in range(n):
        b.op("sub.cc" if k == 0 else "subc.cc", f"r[{k}]", f"a[{k}]", f"b[{k}]")
    b.op("subc", "carry", "z", "0")
    return [b]


def add_const_blocks(n):
    """r += c1 * 2^32 + c0 modulo 2^(32n), in place."""
    b = Block([f"r[{k}]" for k in range(n)], ["c0", "c1"], temps=(), pure=True)
    b.op("add.cc", "r[0]", "r[0]", "c0")
    b.op(chain_op(False, n == 2), "r[1]", "r[1]", "c1")
    for k in range(2, n):
        b.op(chain_op(False, k == n - 1), f"r[{k}]", f"r[{k}]", "0")
    return [b]


def carry_in_blocks(n, first=2):
    """r += c * 2^(32 first) modulo 2^(32n), in place; the result is the carry out of the top
    word."""
    b = Block([f"r[{k}]" for k in range(first, n)], ["c", "z"], ["carry"], temps=(), zero=True,
              pure=True)
    for k in range(first, n):
        b.op("add.cc" if k == first else "addc.cc", f"r[{k}]", f"r[{k}]", "c" if k == first else "0")
    b.op("addc", "carry", "z", "0")
    return [b]


def pure(blocks):
    for b in blocks:
        b.pure = True
    return blocks


CHAIN_ROUTINES = [
    ("add2w", "(const u64* a, const u64* b, u64* r)", add_words_blocks(2), 2, "plain"),
    ("add4w", "(const u64* a, const u64* b, u64* r)", add_words_blocks(4), 4, "plain"),
    ("sub4w", "(const u64* a, const u64* b, u64* r)", sub_borrow_blocks(4), 4, "carry"),
    ("fadd4w", "(const u64* a, const u64* b, u64* r, u64 c)", fadd_blocks(), 4, "plain"),
    ("fsub4w", "(const u64* a, const u64* b, u64* r, u64 c)", fsub_blocks(), 4, "plain"),
    ("fadd4w_low", "(const u64* a, const u64* b, u64* r, u64 c)", fadd_low_blocks(), 4, "carry"),
    ("addc2", "(u32* r, u32 c0, u32 c1)", add_const_blocks(2), 2, "plain"),
    ("addc4", "(u32* r, u32 c0, u32 c1)", add_const_blocks(4), 4, "plain"),
    ("addc8", "(u32* r, u32 c0, u32 c1)", add_const_blocks(8), 8, "plain"),
    ("over2", "(const u32* r, u32 c0, u32 c1)", pure(over_blocks(2)), 2, "carry"),
    ("over4", "(const u32* r, u32 c0, u32 c1)", pure(over_blocks(4)), 4, "carry"),
    ("carry4", "(u32* r, u32 c)", carry_in_blocks(4), 4, "carry"),
    ("carry8", "(u32* r, u32 c)", carry_in_blocks(8), 8, "carry"),
    ("carry2_at1", "(u32* r, u32 c)", carry_in_blocks(2, 1), 2, "carry"),
    ("carry4_at1", "(u32* r, u32 c)", carry_in_blocks(4, 1), 4, "carry"),
    ("carry8_at1", "(u32* r, u32 c)", carry_in_blocks(8, 1), 8, "carry"),
]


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
        out.append((f"fold{n}", "(const u32* t, u32* r, u32 c32)", fold(n), n, "carry"))
    return out


ROUTINES = routines(mul_blocks, sqr_blocks, fold_blocks) + [
    ("mul8_halves", "(const u32* a, const u32* b, u32* t)", mul8_halves_blocks(), 8, "halves")] + [
    (f"fold{n}_low", "(const u32* t, u32* r, u32 c32)", fold_blocks(n, low=True), n, "carry")
    for n in (2, 4, 8)]
CARRY_ROW_ROUTINES = routines(lambda n: mul_blocks(n, carry_row), lambda n: sqr_blocks(n, carry_row),
                              lambda n: fold_blocks(n, carry_row))
SPLIT_ROUTINES = routines(split_mul_blocks, split_sqr_blocks, split_fold_blocks)
# The secp256k1 reduction and the canonical test, for the rows form only: the split form's build
# (short of registers) keeps the portable ones.
COMMON_ROUTINES = [("secp8", "(const u32* t, u32* r)", secp_blocks(), 8, "carry"),
                   ("over8", "(const u32* r, u32 c0, u32 c1)", over_blocks(8), 8, "carry")]
CARRY_ROW_COMMON = [("secp8", "(const u32* t, u32* r)", secp_blocks(carry_row, False), 8, "carry")]


# The words of the product by halves besides t: the half sums and their carries, z1 (m, zeroed
# as the rows read their top words) and its ninth word.
HALVES_LOCALS = ("  u32 sa[4], sb[4], m[8], ca, cb, m8;\n"
                 "  for (int q = 0; q < 8; ++q) {\n    m[q] = 0;\n  }\n")


def locals_of(blocks):
    """The words that pass from one statement of a routine to the next (beside its arrays)."""
    names = [v for b in blocks for v in b.outputs + b.inout if "[" not in v and v != "carry"]
    return sorted(set(names))


def ptx_block(b):
    names = {}
    operands_out, operands_in = [], []
    reg = "r" if b.bits == 32 else "l"
    word = f"u{b.bits}"
    idx = 0
    for v in b.outputs:
        names[v] = f"%{idx}"
        operands_out.append(f'"=&{reg}"({v})')
        idx += 1
    for v in b.inout:
        names[v] = f"%{idx}"
        operands_out.append(f'"+{reg}"({v})')
        idx += 1
    for v in b.inputs:
        if v in names:
            continue
        names[v] = f"%{idx}"
        operands_in.append((f'"{reg}"(0u)' if b.bits == 32 else f'"{reg}"((u64)0)') if v == "z"
                           else f'"{reg}"({v})')
        idx += 1
    for t in b.temps + b.wide:
        names[t] = t
    lines = ["{"] + ([f".reg .{word} " + ", ".join(b.temps) + ";"] if b.temps else [])
    if b.wide:
        lines.append(".reg .u64 " + ", ".join(b.wide) + ";")
    for name, d, a, c, e in b.code:
        ref = lambda x: names.get(x, x)
        if name == "mov":
            lines.append(f"mov.{word} {ref(d)}, {ref(a)};")
        elif name == "pack":
            lines.append(f"mov.b64 {ref(d)}, {{{ref(a)}, {ref(c)}}};")
        elif name == "unpack":
            lines.append(f"mov.b64 {{{ref(d)}, {ref(a)}}}, {ref(c)};")
        elif name == "mad.wide":
            lines.append(f"mad.wide.u32 {ref(d)}, {ref(a)}, {ref(c)}, {ref(e)};")
        elif name == "add.wide":
            lines.append(f"add.u64 {ref(d)}, {ref(a)}, {ref(c)};")
        elif name in ("mad.lo.cc", "mad.lo"):
            lines.append(f"{name}.u32 {ref(d)}, {ref(a)}, {ref(c)}, {ref(e)};")
        elif name == "and":
            lines.append(f"and.b{b.bits} {ref(d)}, {ref(a)}, {ref(c)};")
        elif name == "shf.l":
            lines.append(f"shf.l.wrap.b32 {ref(d)}, {ref(a)}, {ref(c)}, 1;")
        elif name == "shl":
            lines.append(f"shl.b{b.bits} {ref(d)}, {ref(a)}, {ref(c)};")
        else:
            lines.append(f"{name}.{word} {ref(d)}, {ref(a)}, {ref(c)};")
    lines.append("}")
    body = "".join(f'      "{ln}\\n\\t"\n' for ln in lines)
    keyword = "asm" if b.pure else "asm volatile"
    return f"  {keyword}(\n{body}      : {', '.join(operands_out)}\n      : {', '.join(operands_in)});\n"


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
    if name == "add.wide":
        return f"{d} = {a} + {c};"
    if name == "mul.lo":
        return f"{d} = static_cast<u32>(static_cast<u64>({a}) * {c});"
    if name == "mul.hi":
        return f"{d} = static_cast<u32>((static_cast<u64>({a}) * {c}) >> 32);"
    if name == "mad.lo":
        return f"{d} = static_cast<u32>(static_cast<u64>({a}) * {c} + {e});"
    if name == "mad.lo.cc":
        return (f"s = static_cast<u64>(static_cast<u32>(static_cast<u64>({a}) * {c})) + {e}; "
                f"{d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32);")
    if name == "sub":
        return f"{d} = {a} - {c};"
    if name == "sub.cc":
        return f"s = static_cast<u64>({a}) - {c}; {d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32) & 1;"
    if name == "subc.cc":
        return (f"s = static_cast<u64>({a}) - {c} - cf; {d} = static_cast<u32>(s); "
                f"cf = static_cast<u32>(s >> 32) & 1;")
    if name == "subc":
        return f"{d} = {a} - {c} - cf;"
    if name == "and":
        return f"{d} = {a} & {c};"
    if name == "shf.l":
        return f"{d} = {c} << 1 | {a} >> 31;"
    if name == "shl":
        return f"{d} = {a} << {c};"
    if name == "add.cc":
        return f"s = static_cast<u64>({a}) + {c}; {d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32);"
    if name == "addc.cc":
        return f"s = static_cast<u64>({a}) + {c} + cf; {d} = static_cast<u32>(s); cf = static_cast<u32>(s >> 32);"
    if name == "addc":
        return f"{d} = static_cast<u32>(static_cast<u64>({a}) + {c} + cf);"
    raise ValueError(name)


def model_stmt64(name, d, a, c, e):
    """The 64-bit carry chains: s is 128 bits wide, the borrow of a subtraction its bit 64."""
    if name == "add.cc":
        return f"s = static_cast<u128>({a}) + {c}; {d} = static_cast<u64>(s); cf = static_cast<u64>(s >> 64);"
    if name == "addc.cc":
        return f"s = static_cast<u128>({a}) + {c} + cf; {d} = static_cast<u64>(s); cf = static_cast<u64>(s >> 64);"
    if name == "addc":
        return f"{d} = {a} + {c} + cf;"
    if name == "sub.cc":
        return f"s = static_cast<u128>({a}) - {c}; {d} = static_cast<u64>(s); cf = static_cast<u64>(s >> 64) & 1;"
    if name == "subc.cc":
        return (f"s = static_cast<u128>({a}) - {c} - cf; {d} = static_cast<u64>(s); "
                f"cf = static_cast<u64>(s >> 64) & 1;")
    if name == "subc":
        return f"{d} = {a} - {c} - cf;"
    if name == "and":
        return f"{d} = {a} & {c};"
    raise ValueError(name)


def kernel_section():
    out = ["/* Generated by src/backend/kernels/gen_asm.py; do not edit.\n"
           " * CUDA inline assembly of the products, squares and lazy folds on 32-bit limbs and of the\n"
           " * carry chains of the additions, with the hardware carry flag; the same results as the\n"
           " * portable C of the kernel text. */\n",
           "#if defined(KYV_ASM_ARITH) && !defined(KYV_HOST_CXX)\n"]
    def emit(routines):
        for name, sig, blocks, n, kind in routines:
            word = f"u{blocks[0].bits}"
            if kind == "carry":
                out.append(f"DEVICE_FN {word} {name}_asm{sig} {{\n  {word} {', '.join(['carry'] + locals_of(blocks))};\n")
            else:
                out.append(f"DEVICE_FN void {name}_asm{sig} {{\n")
                if kind == "halves":
                    out.append(HALVES_LOCALS)
                if kind in ("zero", "halves"):
                    out.append(f"  for (int k = 0; k < {2 * n}; ++k) {{\n    t[k] = 0;\n  }}\n")
            for b in blocks:
                out.append(ptx_block(b))
            out.append("  return carry;\n}\n" if kind == "carry" else "}\n")

    for guard, routines in (
            ("#if !defined(KYV_SPLIT_PRODUCTS) && !defined(KYV_CARRY_ROWS)",
             ROUTINES + COMMON_ROUTINES),
            ("#elif !defined(KYV_SPLIT_PRODUCTS)",
             CARRY_ROW_ROUTINES + CARRY_ROW_COMMON + COMMON_ROUTINES[1:]),
            ("#else", SPLIT_ROUTINES)):
        out.append(guard + "\n")
        emit(routines)
    out.append("#endif /* KYV_SPLIT_PRODUCTS */\n")
    out.append("/* The carry chains of the additions and subtractions, in every form. */\n")
    emit(CHAIN_ROUTINES)
    out.append("#endif /* KYV_ASM_ARITH */\n")
    return "".join(out)


OP_KINDS = ("mul_lo", "mul_hi", "mul_wide", "mad_lo", "mad_hi", "mad_wide", "add", "mov")


def op_kind(name):
    """The kind an instruction counts as; None for the register pairings, which cost nothing."""
    if name in ("pack", "unpack"):
        return None
    if name in ("mov", "and", "shf.l", "shl"):
        return "mov"  # the other integer instructions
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
        bits = blocks[0].bits
        word = f"u{bits}"
        ret = word if kind == "carry" else "void"
        # The carry flag and the sum it comes from, one word wider than the words.
        out.append(f"inline {ret} {name}{sig} {{\n  {word} cf = 0;\n  {'u64' if bits == 32 else 'u128'} s = 0;\n")
        if kind == "carry":
            out.append(f"  {word} " + ", ".join(f"{v} = 0" for v in ["carry"] + locals_of(blocks)) + ";\n")
        if kind == "halves":
            out.append(HALVES_LOCALS)
        if kind in ("zero", "halves"):
            out.append(f"  for (int k = 0; k < {2 * n}; ++k) {{\n    t[k] = 0;\n  }}\n")
        stmt = model_stmt if bits == 32 else model_stmt64
        for b in blocks:
            scratch = b.temps + (["z"] if b.zero else [])
            out.append("  {\n")
            if scratch:
                out.append(f"    {word} " + ", ".join(f"{t} = 0" for t in scratch) + ";\n")
            if b.wide:
                out.append("    u64 " + ", ".join(f"{t} = 0" for t in b.wide) + ";\n")
            for ins in b.code:
                out.append("    " + stmt(*ins) + "\n")
            if scratch + b.wide:
                out.append("    static_cast<void>(" + "); static_cast<void>(".join(scratch + b.wide) + ");\n")
            out.append("  }\n")
        out.append("  static_cast<void>(cf);\n  static_cast<void>(s);\n")
        out.append("  return carry;\n}\n\n" if kind == "carry" else "}\n\n")
    return out


def model_text():
    out = ["// clang-format off\n// Host model of the kernel's CUDA inline assembly (kyv_asm.h): the same instructions, executed\n"
           "// with an explicit carry flag. Generated by src/backend/kernels/gen_asm.py; do not edit.\n"
           "#pragma once\n\n#include <cstdint>\n\nnamespace kyv::asm_model {\n\n"
           "using u32 = std::uint32_t;\nusing u64 = std::uint64_t;\n__extension__ typedef unsigned __int128 u128;\n\n"
           "// A routine's instructions by kind: multiplies, multiply-adds (the low and high ones in the\n"
           "// carry chain), additions in the carry chain, moves.\n"
           "struct Ops {\n  int mul_lo, mul_hi, mul_wide, mad_lo, mad_hi, mad_wide, add, mov;\n};\n\n"]
    out += model_routines(ROUTINES + COMMON_ROUTINES)
    out.append("// The carry chains of the additions and subtractions (both forms).\n")
    out += model_routines(CHAIN_ROUTINES)
    out.append("// The rows with the carry flag (KYV_CARRY_ROWS).\nnamespace carry_rows {\n\n")
    out += model_routines(CARRY_ROW_ROUTINES + CARRY_ROW_COMMON)
    out.append("}  // namespace carry_rows\n\n")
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
