#!/usr/bin/env python3
"""Counts what the card executes for one KYVHash: reads a machine-code image of the kernels (a
cubin ELF file, raw deflate as the build embeds it, or plain), classifies every 16-byte
instruction from its encoding, and weighs the static counts by how often each function and loop
runs per hash; an image whose functions, loops or branches its tables do not describe is refused
rather than counted. The loops' trips come from where the kernel takes them: the image's module
(its row of the build's module table, modules.json beside the images) gives its defines, the
image its chain programs, and each loop whose counter the machine code shows must run the trips
the tables give. No disassembler is needed: the opcode and flag bits below were read off small
PTX probes that ptxas assembles (tests/cuda/sass_probes), and the probe test checks them.

  machine_code_cost.py IMAGE [--entry kyvhash_scan]   the report per stage and per hash
                                                      (--functions: and per function)
      [--modules FILE] [--module STEM]                the module table (by default beside the
                                                      image) and the image's module (by default
                                                      the one whose image has its file name)
  machine_code_cost.py --loops IMAGE                  each loop's trips by the tables and by
                                                      the machine code's counter
  machine_code_cost.py --static IMAGE                 static counts per function, no weights
  machine_code_cost.py --check-probes DIR [--sources S]  classify the probe cubins in DIR
                                                      against the mix each probe's PTX states

Encoding (sm_86; sm_75 and sm_89 alike; two little-endian 64-bit words a instruction): the low 9 bits of the
first word are the opcode, the next 3 the operand form (register, immediate, constant...); bits
12 to 15 the guard predicate; bits 24 to 31 the first source register (255 is RZ). In the second
word bit 10 is the carry-in flag (.X) of IADD3 and IMAD; bits 17 to 19 and 20 to 22 are IADD3's
two carry-out predicates (7, PT, when it has none). Branch and call offsets are signed 50-bit
values from the end of the instruction: bits 32 to 63 of the first word and 0 to 17 of the
second.

sm_120 differs (learnt from the same probes and from loops of known length): a branch offset
counts 4-byte words, its low 8 bits in bits 16 to 23 of the first word, the rest from bit 34 of
the first word on (bits 32 and 33 are set on a branch on a uniform predicate, operand form 2,
which is conditional although its guard reads PT). The arguments and the stack pointer are read
by LDC from the constant bank, the uniform constant loads are LDCU (0x1AC); a 64-bit integer
addition is one instruction (0x035, a move when it adds a register or an immediate to RZ;
bit 63 negates the second source, a subtraction); constants are put in
registers by a half-precision multiply-add of zeros (HFMA2, 0x031, with RZ sources).
"""

import argparse
import collections
import glob
import json
import os
import re
import struct
import sys
import zlib

CLASSES = ("multiply", "carry", "alu", "move", "memory", "control", "other")
CLASS_HEADER = ("multiply", "carry", "other ALU", "moves", "memory", "control", "other")

IMAD, IMAD_WIDE, IMAD_HI, IADD3 = 0x024, 0x025, 0x027, 0x010
BRA, CALL, RET, EXIT, NOP = 0x147, 0x144, 0x150, 0x14D, 0x118
BRX = 0x149  # a branch through a register: a switch's jump table
# Integer ALU operations besides IADD3: ISETP, SEL, LEA, LOP3, IABS, PRMT, SHF, PLOP3, FLO, POPC,
# LEA.HI-style funnels and predicate moves (P2R, R2P).
ALU = {0x00C, 0x007, 0x011, 0x012, 0x013, 0x016, 0x019, 0x01C, 0x01A, 0x017, 0x100, 0x109,
       0x003, 0x004}
MOVES = {0x002, 0x005, 0x119, 0x1C2, 0x1C3, 0x082}  # MOV, CS2R, S2R, S2UR, UMOV
# Memory by opcode: generic, global, local and shared loads and stores, the constant loads (LDC,
# ULDC), atomics.
MEMORY = {0x180: "ld", 0x185: "st", 0x181: "ldg", 0x186: "stg", 0x183: "ldl", 0x187: "stl",
          0x184: "lds", 0x188: "sts", 0x182: "ldc", 0x0B9: "uldc", 0x1A8: "atomg", 0x18A: "atom",
          0x18E: "red"}
CONTROL = {BRA, CALL, RET, EXIT, 0x141, 0x142, 0x145, 0x148, 0x149, 0x14A, 0x11D, 0x11C, 0x11B}

# Cycles per SM of an RTX 3080 class card (sm_86): 128 instructions issued a clock (four
# schedulers of 32 lanes), 64 lanes of the multiply (IMAD) pipe, 64 of the integer ALU pipe.
# IMAD.WIDE and IMAD.HI take two multiply slots; every other IMAD form (the carry add IMAD.X and
# the move IMAD.MOV included) one.
ISSUE_LANES, MULTIPLY_LANES, ALU_LANES = 128, 64, 64


class Fault(Exception):
    pass


def fail(message):
    raise Fault(message)


def read_image(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x7fELF"):
        try:
            data = zlib.decompress(data, -15)
        except zlib.error as e:
            fail(f"{path}: neither an ELF file nor a raw deflate stream ({e})")
    if len(data) < 64 or data[4] != 2 or struct.unpack_from("<H", data, 18)[0] != 190:
        fail(f"{path}: not a 64-bit CUDA ELF file")
    return data


# The architectures whose encoding the probes confirm.
KNOWN_SM = (75, 86, 89, 120)
# sm_120's own opcodes: the 64-bit integer addition, the half-precision multiply-add (a move
# with RZ sources), the uniform constant load and a branch through a uniform register (its
# operand reads one, set by the uniform datapath just before).
IADD_64, HFMA2, LDCU, UBRANCH = 0x035, 0x031, 0x1AC, 0x158
# A 64-bit addition is taken to weigh on the ALU pipe as the pair of IADD3 it replaces; the
# encoding cannot tell its pipe.
IADD_64_ALU_SLOTS = 2


def image_sm(data):
    """The architecture in the ELF flags (bits 8 to 15)."""
    return (struct.unpack_from("<I", data, 0x30)[0] >> 8) & 0xFF


def elf_sections(data):
    """(name, type, offset, size, link) per section header."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    entsize, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    if shoff + count * entsize > len(data):
        fail("the section headers lie outside the file")
    raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * entsize) for i in range(count)]
    names_offset = raw[names_index][4]

    def name(at):
        start = names_offset + at
        return data[start:data.index(b"\0", start)].decode(errors="replace")
    return [(name(s[0]), s[1], s[4], s[5], s[6]) for s in raw]


def elf_symbols(data, sections):
    """(name, section index, value, size) of every symbol."""
    out = []
    for _, kind, offset, size, link in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][2]
        for k in range(size // 24):
            name, _, _, shndx, value, length = struct.unpack_from("<IBBHQQ", data,
                                                                  offset + 24 * k)
            start = strings + name
            out.append((data[start:data.index(b"\0", start)].decode(errors="replace"), shndx,
                        value, length))
    return out


def constant_bytes(data, symbol):
    """The bytes of a kernel constant (a CONST_ARR of the kernel text) in the image's constant
    bank, by its symbol."""
    sections = elf_sections(data)
    for name, shndx, value, length in elf_symbols(data, sections):
        if name == symbol and 0 < shndx < len(sections):
            _, _, offset, size, _ = sections[shndx]
            if value + length > size:
                fail(f"{symbol}: the symbol lies outside its section")
            return data[offset + value:offset + value + length]
    fail(f"the image has no constant {symbol}")


def source_name(symbol, entry):
    """`$kyvhash_scan$_ZL9curve_sumPKy...` -> curve_sum (a subroutine that ptxas placed in the
    entry's section)."""
    name = symbol[len(entry) + 2:] if symbol.startswith(f"${entry}$") else symbol
    if m := re.match(r"_ZL?(\d+)", name):
        return name[m.end():m.end() + int(m.group(1))]
    return name


def branch_target(lo, hi, at, sm):
    field = ((hi & 0x3FFFF) << 32) | (lo >> 32)
    if field >> 49:
        field -= 1 << 50
    if sm == 120:
        return at + 16 + ((field >> 2) << 10) + (((lo >> 16) & 0xFF) << 2)
    return at + 16 + field


def unconditional(lo, sm):
    """Whether a branch or return always goes: guarded by PT, and on sm_120 not by a uniform
    predicate either."""
    return (lo >> 12) & 0xF == 7 and not (sm == 120 and lo & 0x1FF == BRA and (lo >> 9) & 7 == 2)


def classify_sm120(lo, hi):
    """The sm_120 opcodes that the older architectures lack, or None for the common table."""
    op = lo & 0x1FF
    first_rz = (lo >> 24) & 0xFF == 0xFF
    if op == IADD_64:
        # RZ plus a register or an immediate into a register is a move; with the second source
        # negated (bit 63, but in the immediate form) and a predicate out, a borrow test.
        negated = (lo >> 9) & 7 != 4 and lo >> 63
        if first_rz and not negated and (lo >> 16) & 0xFF != 0xFF:
            return "move", 0, 0
        return "carry", 0, IADD_64_ALU_SLOTS
    if op == HFMA2 and first_rz and hi & 0xFF == 0xFF:
        return "move", 0, 0
    if op == LDCU:
        return "memory", 0, 0
    if op == UBRANCH:
        return "control", 0, 0
    return None


def classify(lo, hi, sm):
    """(class, multiply-pipe slots, ALU-pipe slots) of one instruction, or None for padding."""
    op = lo & 0x1FF
    if sm == 120 and (c := classify_sm120(lo, hi)) is not None:
        return c
    if op in (IMAD, IMAD_WIDE, IMAD_HI):
        slots = 1 if op == IMAD else 2
        if hi >> 10 & 1:
            return "carry", slots, 0  # IMAD.X: an addition with carry in, on the multiply pipe
        if (lo >> 24) & 0xFF == 0xFF:
            return "move", slots, 0  # IMAD.MOV: RZ times anything plus c
        form = (lo >> 9) & 7
        factor = lo >> 32
        if op == IMAD and form == 4 and factor and factor & (factor - 1) == 0:
            return "alu", slots, 0  # IMAD.SHL / IMAD.IADD: a shift or add on the multiply pipe
        return "multiply", slots, 0
    if op == IADD3:
        carry_in = hi >> 10 & 1
        carry_out = (hi >> 17) & 7 != 7 or (hi >> 20) & 7 != 7
        return ("carry" if carry_in or carry_out else "alu"), 0, 1
    if op in MEMORY:
        return "memory", 0, 0
    if op == NOP:
        return None
    if op in ALU:
        return "alu", 0, 1
    if op in MOVES:
        return "move", 0, 0
    if op in CONTROL:
        return "control", 0, 0
    return "other", 0, 0


class Function:
    def __init__(self, name, start, sm):
        self.name, self.start, self.sm = name, start, sm
        self.code = []  # (address, lo, hi)
        self.loops = []  # (head, back-branch address)
        self.calls = []  # (address, callee start)


def functions_of(data, entry):
    sections = elf_sections(data)
    index = next((i for i, s in enumerate(sections) if s[0] == f".text.{entry}"), None)
    if index is None:
        fail(f"the image has no section .text.{entry}")
    _, _, offset, size, _ = sections[index]
    starts = sorted((value, source_name(name, entry)) for name, shndx, value, _ in
                    elf_symbols(data, sections) if shndx == index and name.startswith("$"))
    starts = [(0, entry)] + [s for s in starts if s[0] > 0]
    sm = image_sm(data)
    funcs = [Function(name, start, sm) for start, name in starts]
    bounds = [f.start for f in funcs] + [size]
    for f, end in zip(funcs, bounds[1:]):
        for at in range(f.start, end, 16):
            lo, hi = struct.unpack_from("<QQ", data, offset + at)
            op = lo & 0x1FF
            if op in (BRA, CALL):
                target = branch_target(lo, hi, at, sm)
                if op == BRA and target == at:
                    break  # the closing branch to itself, then padding: never executed
                if op == BRA and target < at:
                    f.loops.append((target, at))
                if op == CALL and not f.start <= target < end:
                    f.calls.append((at, target))
            f.code.append((at, lo, hi))
    by_start = {f.start: f.name for f in funcs}
    for f in funcs:
        f.calls = [(at, by_start.get(t, hex(t))) for at, t in f.calls]
    return funcs


def static_counts(f):
    counts = collections.Counter()
    for _, lo, hi in f.code:
        if (c := classify(lo, hi, f.sm)) is not None:
            counts[c[0]] += 1
    return counts


# --- loop trips read from the machine code ---
#
# A loop whose trips the kernel fixes keeps a counter: a register set to a constant before the
# loop, stepped by a constant once a trip and tested against a constant by the compare that
# decides the loop's closing branch. The count reads such a loop's trips an entry from those
# three instructions, and a loop whose compare takes a value it cannot trace to a constant as
# one whose trips vary with its data. Other forms (a counter moved by a shift, a decision
# combined from several compares, an exit before the closing branch, a counter not set by a
# plain move) are not read. The counter lives in a general register or, where it is the same in
# every lane, in the uniform datapath (UR registers and UP predicates; sm_120 branches on a UP
# directly: its index in bits 24 to 26, bit 27 negating it).
ISETP, UISETP, UIADD3, UMOV, MOV, CS2R = 0x00C, 0x08C, 0x090, 0x082, 0x002, 0x005
PLOP3, LOP3, LEA, R2P = 0x01C, 0x012, 0x011, 0x004
# sm_120's 64-bit uniform addition (its immediate form steps a counter as UIADD3 does); its
# UMOV in operand form 2 moves a 64-bit immediate, held from bit 24 of the first word on.
UIADD3_64 = 0x097
# Compares by the field in bits 12 to 14 of the second word (bit 9: signed).
COMPARES = {1: lambda a, b: a < b, 2: lambda a, b: a == b, 3: lambda a, b: a <= b,
            4: lambda a, b: a > b, 5: lambda a, b: a != b, 6: lambda a, b: a >= b}
MIRRORED = {1: 4, 3: 6, 4: 1, 6: 3}  # a < b as b > a, and so on
COMPARE_TEXT = {1: "below", 2: "equal to", 3: "at most", 4: "above", 5: "not", 6: "at least"}
# Instructions that write no general register: stores and reductions, compares into
# predicates, control.
NO_REGISTER = {0x185, 0x186, 0x187, 0x188, 0x18E, ISETP, PLOP3, NOP} | CONTROL
# Loads (up to four registers from an aligned one), the wide multiply and CS2R (two).
WIDE_WRITES = {0x180: 3, 0x181: 3, 0x182: 3, 0x183: 3, 0x184: 3, 0x0B9: 3, 0x1AC: 3,
               IMAD_WIDE: 1, CS2R: 1, UMOV: 1, UIADD3_64: 1, IADD_64: 1}
MAX_TRIPS = 1 << 20


# The instructions known to write a general register, and those known to write a uniform one
# (the uniform datapath, S2UR, R2UR and the uniform constant loads). An instruction known to
# neither may write either: where it names the counter's index, the loop is not read.
GENERAL_WRITES = {IADD3, LEA, LOP3, 0x013, 0x016, 0x017, 0x019, 0x01A, 0x007, 0x003, IMAD,
                  IMAD_WIDE, IMAD_HI, MOV, CS2R, IADD_64, HFMA2, 0x119, 0x100, 0x109, 0x180, 0x181,
                  0x182, 0x183, 0x184, 0x189, 0x1A8}


def uniform_op(op):
    """Whether an instruction belongs to the uniform datapath (or writes into it)."""
    return 0x080 <= op <= 0x0BF or op in (0x1C2, 0x1C3, 0x0CA, LDCU)


def zero_register(uniform, sm):
    return 255 if not uniform or sm >= 100 else 63


def writes_register(lo, hi, reg, uniform):
    """Whether an instruction may write register reg (UR reg where uniform)."""
    op = lo & 0x1FF
    if op in NO_REGISTER or op == UISETP or (op in GENERAL_WRITES if uniform else uniform_op(op)):
        return False
    rd = (lo >> 16) & 0xFF
    return rd == reg or (op in WIDE_WRITES and rd < reg and rd == reg & ~WIDE_WRITES[op])


def writes_predicate(lo, hi, p, uniform):
    """Whether an instruction may write predicate p (UP p where uniform)."""
    op = lo & 0x1FF
    if uniform_op(op) != uniform:
        return False
    if op in (ISETP, UISETP, PLOP3, 0x083, IADD3, UIADD3):
        return (hi >> 17) & 7 == p or (hi >> 20) & 7 == p
    if op in (LOP3, 0x092, LEA, 0x091):
        return (hi >> 17) & 7 == p
    return op in (R2P, 0x00B, 0x02A, 0x006, 0x086, 0x189)


def predicate_copy(lo, hi):
    """The UP that `PLOP3.LUT Pn, PT, PT, PT, UPm, 0x80, 0x0` copies into a P (sm_75 to sm_89
    branch on a P only), or None for any other instruction."""
    if lo != PLOP3 | 4 << 9 | 7 << 12 or hi & 0xFFF1FF8F != 0x03F0F008:
        return None
    return (hi >> 4) & 7


def guard_of(lo, sm):
    """The predicate that guards an instruction, (index, uniform, negated), or None: it always
    runs (or never, guarded by !PT)."""
    if sm == 120 and lo & 0x1FF == BRA and (lo >> 9) & 7 == 2:
        return (lo >> 24) & 7, True, bool(lo >> 27 & 1)
    g = (lo >> 12) & 0xF
    return None if g & 7 == 7 else (g & 7, False, bool(g & 8))


def jumps_of(f):
    """(source, target) of each branch of f within its own code."""
    index = {at for at, _, _ in f.code}
    out = []
    for at, lo, hi in f.code:
        if lo & 0x1FF in (BRA, CALL):
            target = branch_target(lo, hi, at, f.sm)
            if target in index:
                out.append((at, target))
    return out


def constant_before(f, k, reg, uniform, jumps, depth=0):
    """The constant that reg holds when f.code[k] runs, from the last write before it in address
    order where nothing enters or skips the stretch between them; None where it holds no
    constant this shows."""
    start = f.code[k][0]
    for j in range(k - 1, -1, -1):
        at, lo, hi = f.code[j]
        if not writes_register(lo, hi, reg, uniform):
            continue
        # Every path to `start` passes the write: nothing jumps past it into the stretch up to
        # `start`, or into that stretch from after it (but a loop's closing branch to its head).
        for src, dst in jumps:
            if at < dst <= start and not at < src < start and not (dst == start and src > start):
                return None
        if (lo >> 12) & 0xF != 7:
            return None
        op, form, imm = lo & 0x1FF, (lo >> 9) & 7, lo >> 32
        a, b, c = (lo >> 24) & 0xFF, (lo >> 32) & 0xFF, hi & 0xFF
        zero = zero_register(uniform, f.sm)
        if op in (MOV, UMOV) and form == 4:
            return imm
        if op == UMOV and form == 2 and f.sm == 120:
            return lo >> 24 if lo >> 56 == 0 and hi & 0xFFFFFF == 0 else None
        if op == HFMA2 and form == 2 and f.sm == 120 and a == zero and c == zero:
            return imm  # HFMA2 of zeros and a constant: the constant's bits
        if op == MOV and form == 1 or op == UMOV and form == 6:
            source = b
        elif op == IMAD and a == zero and form in (1, 4):
            source = c
        elif op == IMAD and a == zero and form == 2:
            return imm
        elif op in (IADD3, UIADD3) and form == 4 and a == zero and c == zero:
            return imm
        elif op == CS2R and (hi >> 8) & 0xFF == 0xFF:
            return 0  # CS2R from SRZ: zeros
        else:
            return None
        if source == zero:
            return 0
        return constant_before(f, j, source, uniform, jumps, depth + 1) if depth < 3 else None
    return None


def closing_test(f, kb):
    """The branch that decides whether loop closing at f.code[kb] goes on: (its index, the
    predicate (index, uniform) and the predicate's value that goes on), or None."""
    _, lo, _ = f.code[kb]
    if (guard := guard_of(lo, f.sm)) is not None:
        return kb, guard[:2], not guard[2]
    if kb > 0 and steps_over_closing_branch(f, kb - 1):
        if (guard := guard_of(f.code[kb - 1][1], f.sm)) is not None:
            return kb - 1, guard[:2], guard[2]
    return None


def loop_counter(f, n):
    """What the machine code shows of the trips of f's loop n: ("trips", trips an entry, how),
    ("varies", what its exit compares with), or None where its form is not one the count
    reads."""
    head, back = f.loops[n]
    index = {at: k for k, (at, _, _) in enumerate(f.code)}
    kh, kb = index[head], index[back]
    test = closing_test(f, kb)
    if test is None:
        return None
    kt, (p, uniform), goes_on = test
    test_at = f.code[kt][0]
    jumps = jumps_of(f)
    for source, target in jumps:
        inside = head <= source <= back
        if inside and not head <= target <= back and source != test_at:
            return None  # another exit
        if not inside and head < target <= back:
            return None  # an entry past the head
    if any(lo & 0x1FF in (RET, EXIT, BRX, UBRANCH) for _, lo, _ in f.code[kh:kb + 1]):
        return None
    ks = next((k for k in range(kt - 1, kh - 1, -1)
               if writes_predicate(f.code[k][1], f.code[k][2], p, uniform)), None)
    if ks is not None and (source := predicate_copy(*f.code[ks][1:])) is not None:
        # A predicate copied from the uniform compare before it.
        p, uniform = source, True
        ks = next((k for k in range(ks - 1, kh - 1, -1)
                   if writes_predicate(f.code[k][1], f.code[k][2], p, uniform)), None)
    if ks is None:
        return None
    at, lo, hi = f.code[ks]
    if (lo & 0x1FF != (UISETP if uniform else ISETP) or (hi >> 17) & 7 != p
            or (hi >> 23) & 0xF != 7 or (hi >> 10) & 3 or hi >> 8 & 1
            or (hi >> 12) & 7 not in COMPARES):
        return None
    if any(at < target <= test_at for _, target in jumps):
        return None
    compare, signed = (hi >> 12) & 7, hi >> 9 & 1
    a, b, form = (lo >> 24) & 0xFF, (lo >> 32) & 0xFF, (lo >> 9) & 7

    def fixed(reg, reg_uniform):
        """The constant a register holds throughout the loop, or None."""
        if reg == zero_register(reg_uniform, f.sm):
            return 0
        if any(writes_register(l2, h2, reg, reg_uniform) for _, l2, h2 in f.code[kh:kb + 1]):
            return None
        return constant_before(f, kh, reg, reg_uniform, jumps)
    if not uniform and form == 6 and fixed(a, False) is not None:
        # A general compare of a constant with a uniform counter (sm_75 to sm_89): read it as
        # the counter against the constant.
        counter, uniform, bound = b, True, fixed(a, False)
        compare = MIRRORED.get(compare, compare)
    elif form == 4:
        counter, bound = a, lo >> 32
    elif form == 1:
        counter, bound = a, fixed(b, uniform)
    else:
        counter, bound = a, None
    zero = zero_register(uniform, f.sm)
    file = "UR" if uniform else "R"
    if counter == zero:
        return None
    if bound is None:
        return "varies", f"a value it cannot trace to a constant (the compare at {at:#x})"
    steps = [k for k in range(kh, kb + 1) if writes_register(f.code[k][1], f.code[k][2],
                                                             counter, uniform)]
    if len(steps) != 1:
        return None
    ki = steps[0]
    step_at, slo, shi = f.code[ki]
    adds = (UIADD3, UIADD3_64) if uniform and f.sm == 120 else (UIADD3,) if uniform else (IADD3,)
    if (slo & 0x1FF not in adds or (slo >> 9) & 7 != 4
            or (slo >> 24) & 0xFF != counter or shi & 0xFF != zero or shi >> 10 & 1
            or guard_of(slo, f.sm) is not None or (slo >> 12) & 0xF != 7):
        return None
    if any(head <= source < step_at < target <= back for source, target in jumps):
        return None  # the step is skipped on some trips
    start = constant_before(f, kh, counter, uniform, jumps)
    if start is None:
        return None
    step = slo >> 32
    if start >> 32 or bound >> 32:
        return None

    def value(v):
        return v - (1 << 32) if signed and v >> 31 else v

    def stepped(v):
        # A 64-bit counter compared by its low word: only while that word does not wrap.
        w = v + (step - (1 << 32) if step >> 31 else step)
        return w & 0xFFFFFFFF if slo & 0x1FF != UIADD3_64 or 0 <= w < 1 << 32 else None
    v, trips = start, 0
    while trips < MAX_TRIPS:
        trips += 1
        if ki < ks and (v := stepped(v)) is None:
            return None
        on = COMPARES[compare](value(v), value(bound))
        if ki > ks and (v := stepped(v)) is None:
            return None
        if on != goes_on:
            return "trips", trips, (f"{file}{counter} from {value(start)} by {value(step)}, "
                                    f"{'on' if goes_on else 'out'} while "
                                    f"{COMPARE_TEXT[compare]} {value(bound)}")
    return None


# --- how often each part runs per hash (kyvhash_scan; window 16, and below what differs in the
# other windows the tables describe) ---

# Calls per hash of every subroutine of the entry, by the stage of the hash they serve. The
# hash functions' blocks follow from the message lengths: SHA3-512 and SHA3-384 of the tagged
# header take two blocks each, the final SHA3-256 three (seven Keccak permutations); SHA-512 and
# BLAKE2b two blocks, RIPEMD-160 and BLAKE2s three, over the header part and the final hash.
STAGES = (
    ("header parts", {"kyvhash_pre": 1, "sha3": 2, "keccakf": 4, "sha512": 1,
                      "sha512_block": 2, "ripemd160": 1, "ripemd160_block": 3, "blake2s": 1,
                      "blake2s_block": 3, "blake2b": 1, "blake2b_block": 2}),
    ("expansion", {"kyvmix_s123": 1}),
    ("stage 1", {"kyvmix_s1": 1, "expfix64x2": 32}),
    ("stage 2", {"kyvmix_s2": 1, "expfix128x2": 16}),
    # fsub_c: the field difference's second correction, never on the common path (b at p or
    # above and a - b + p below 0).
    ("stage 3", {"kyvmix_s3": 1, "expfix256x2": 32, "curve_mul4": 16, "inv_secp": 64,
                 "fsub_c": 0}),
    ("stage 4", {"kyvmix512": 1, "powtab256x2": 64, "inv_f256": 64}),
    ("output and final hash", {"kyvhash_scan": 1, "kyvhash80": 1, "kyvhash_fin": 1, "sha3": 1,
                               "keccakf": 3}),
)


class Varies(float):
    """A loop's executions a call where its trips differ between entries or calls (a message's
    bytes, a chain step's squarings, a level's pairs, the inversions' early stop): a total or a
    mean from the source, which the machine code cannot confirm."""


def chain_program(kernel, chain):
    """A fixed exponent's program as the kernel runs it: the generated KYV_X*_LD, _SQ, _KEEP
    and _ST, read from the image's constants."""
    return {part: kernel.constant(f"{chain}_{part}") for part in ("LD", "SQ", "KEEP", "ST")}


def chain_loops(kernel, chain):
    """A chain's squarings (its steps' squaring loops, a few trips each) and its steps."""
    program = chain_program(kernel, chain)
    return [Varies(sum(program["SQ"])), len(program["SQ"])]


def chain_shares(kernel, chain):
    """The taken shares of a chain's letters: past the load ("l"), the squarings ("q"), the keep
    ("k") and the store ("s") on the steps that have none."""
    program = chain_program(kernel, chain)
    steps = len(program["SQ"])
    return {letter: sum(v == none for v in program[part]) / steps
            for letter, part, none in (("l", "LD", 255), ("q", "SQ", 0), ("k", "KEEP", 255),
                                       ("s", "ST", 255))}


def pow256_rows(kernel):
    """The rows of the 256-bit power table: KYV_POW256_ROWS_FOR (kyvhash/table_layout.h) of the
    module's KYV_POW256_BITS."""
    return -(-256 // kernel.module.value("KYV_POW256_BITS"))


def curve_levels(kernel):
    """The curve products' sums by their digits (KYV_DIGITS of kyvhash/table_layout.h for the
    module's KYV_WINDOW and KYV_WIDE): the digits, the first level's pairs, the later levels'
    pairs, the later levels and those of them that move an odd point up."""
    window, wide = kernel.module.value("KYV_WINDOW"), kernel.module.value("KYV_WIDE")
    digits = -(-256 // window) if wide == 0 else (256 - wide * (window + 1)) // window + wide
    later = levels = odd = 0
    n = (digits + 1) // 2
    while n > 1:
        later, levels, odd, n = later + 4 * (n // 2), levels + 1, odd + n % 2, (n + 1) // 2
    return digits, 4 * (digits // 2), later, levels, odd


def curve_loops(kernel):
    """The affine sums by levels: the first level's pairs, its products of denominators and its
    walk back; the later levels' pairs, the same two loops (a level's pairs differ from the
    last's); and the later levels. The modules with wide digits keep the digits' table entries
    in two loops first (the four sums' digits)."""
    digits, first, later, levels, _ = curve_levels(kernel)
    entries = [4 * digits, 4] if kernel.module.value("KYV_WIDE") else []
    return entries + [first - 1, first, Varies(later - levels), Varies(later), levels]


def curve_shares(kernel):
    """"a" once in the first level's pairs, "b" once a later level, "c" on the later levels but
    those that move an odd point up."""
    _, first, later, levels, odd = curve_levels(kernel)
    return {"a": 1 / first, "b": levels / later, "c": (levels - odd) / levels}


# Executions per call of each loop body, in the order of the loops' backward branches in the
# function (an inner loop closes before its outer one). A body runs as often as its innermost
# loop says; the rest of a function once a call. The figures come from the kernel source's trip
# counts and the unrolling seen in the machine code (the number of a loop's repeated operations,
# such as a divstep's four multiplies, against the source's), or from where the kernel takes
# them: the module's defines and the image's own constants (a function of the image's Kernel).
# Each loop whose counter the count reads (loop_counter) must run the trips given here, a plain
# figure, times those of the loop around it; a Varies figure is not checked. The hashes' byte
# loops follow from the message lengths: the tag's suffix (9, 9, 8, 11, 8 and 8 bytes for the
# six messages, 9 for the final hash) copied four bytes a trip and the rest one a trip, the
# header parts' messages of 135 to 138 bytes, the final hash's of 316.
LOOPS = {
    "curve_mul4": curve_loops,
    # The chains' squarings (the sum of the program's KYV_X64_SQ) and their steps, a product
    # each (their load, keep and store by their shares), read from the image.
    "expfix64x2": lambda kernel: chain_loops(kernel, "KYV_X64"),
    "expfix128x2": lambda kernel: chain_loops(kernel, "KYV_X128"),
    "expfix256x2": lambda kernel: chain_loops(kernel, "KYV_X256"),
    # The table products' rows, two a trip and the last apart, from the module's digit width.
    "powtab256x2": lambda kernel: [(pow256_rows(kernel) - 1) // 2],
    # The divsteps unrolled in full (two runs of 15 a batch, no loop of their own); 18 batches,
    # where a warp's early stop falls: of 20,000 random inputs per modulus 95 % need 18 batches
    # (g = 0 after 517 divsteps on average, 537 at most), the rest 17, so a warp of 32 lanes all
    # but never stops after the 17th.
    "inv_f256": [Varies(18)],
    "inv_secp": [Varies(18)],
    "kyvmix512": [64],                  # stage 4
    "kyvmix_s1": [32],
    "kyvmix_s2": [240, 16],             # powtab128's 15 rows a step; 16 steps
    "kyvmix_s3": [16],
    "kyvmix_s123": [24, 16, 16],        # the expansion's 64-, 128- and 256-bit words
    "keccakf": [144, 24],               # rho and pi unrolled 4 (6 a round); 24 rounds
    "sha512_block": [8, 64, 80],        # the 16 message words two a trip
    "blake2b_block": [8, 12],           # the 16 message words two a trip
    "blake2s_block": [10],
    "ripemd160_block": [80, 80],        # the two lines
    "kyvhash_pre": [Varies(12), Varies(5), 6],  # the suffixes by 4 and by 1; six messages
    # the final tag's suffix: by 4, the rest by 4 (none), by 1
    "kyvhash_fin": [Varies(2), Varies(0), Varies(1)],
    # 136, 136 and 316 message bytes, one a trip; 64, 48 and 32 digest bytes, 4 a trip (and none
    # left over): a call's mean
    "sha3": [Varies(196), Varies(12), Varies(0)],
    # one whole block; 256 block bytes by 4; one last block
    "sha512": [Varies(1), 64, Varies(1)],
    # one whole block; 128 bytes by 4; 64 digest bytes by 4
    "blake2b": [Varies(1), 32, 16],
    # no run of 4 whole blocks, 2 blocks apart; 64 bytes by 4; 32 digest bytes by 4
    "blake2s": [Varies(0), Varies(2), 16, 8],
    # no run of 8 whole blocks, 2 apart; 128 bytes by 4; 1
    "ripemd160": [Varies(0), Varies(2), 32, Varies(1)],
}


# Each function's branches, in the order of their addresses: "(" where a loop begins (a backward
# branch's target), ")" at its backward branch, and a letter per conditional forward branch: "."
# falls through on the common path, "t" is taken, and any other letter is taken on the share of
# its runs that SHARES gives. A loop's exit that only steps over its closing branch (the sm_86 and
# sm_89 form; sm_75 closes such a loop with a conditional branch back) has no letter, so that one
# row holds on all three. The count reads the image's branches and fails unless they are the
# row's, one for one: a branch added or lost anywhere, even one that is never taken, stops it
# until the row is matched to the kernel source again.
BRANCHES = {
    # The affine sums by levels: the first level's products of denominators and its walk back,
    # then the later levels (a loop of levels around the same two loops and the moving up of an
    # odd point). In each: past the rare end of each field difference (a borrow beyond limb 0)
    # and of each secp256k1 reduction (a carry beyond word 2, or words 2 to 7 all ones); past a
    # rare pair's join (a point absent, or equal x) to the difference of x; into the slope's
    # product, past the doubling and the one-point joins; and past the moving up of an odd point
    # ("c": no level at window 16 has one). A level's last pair, whose denominator starts its
    # product of denominators, comes before that loop, and a later level's two loops are stepped
    # over where it has no pairs for them (never). And "a", "b": past the two products of the
    # running inverse on a level's last pair (no later pairs): once in each of the first level's
    # 32 pairs and once a level in the later levels' 16 + 8 + 4.
    "curve_mul4": "t..t...... (t..t......t) (t......t.attt......t.ttt.t.t.tt.)"
                  " (t..t...... . (t..t......t) . (t......t.bttt......t.ttt.t.t.tt.) c) .",
    # The steps of the powers' paired lazy chains: the load of the running values, the step's
    # squarings (none on some steps), past the rare end of their folds (a carry out of a fold,
    # its fix taken on up), the keep of the square, the product, past its folds' rare end, and
    # the store (the 64-bit chain keeps and stores without a branch).
    "expfix64x2": "(lq (t) .t)",
    "expfix128x2": "(lq (t) k.ts)",
    "expfix256x2": "(lq (t) k.ts)",
    # The table products' rows, two a trip and the last apart: past each product's fold fix.
    "powtab256x2": "(tt) t",
    # The batches of divsteps: past the early stop's test (before batch 16), and its exit.
    "inv_f256": "(ab)",
    "inv_secp": "(ab)",
    # Stage 3's rounds: past the rare fold fix of its 256-bit product.
    "kyvmix_s3": "(t)",
    "kyvmix512": "()",
    "kyvmix_s1": "()",
    "kyvmix_s2": "(())",
    "kyvmix_s123": "()()()",
    "fsub_c": "",
    "kyvhash_scan": "t...",             # the hash's top word decides against the target
    "kyvhash80": "",
    # The header's six messages: past the suffix's last bytes where it has none (3 of 6); to the
    # switch of the messages 2 to 5 ("s"), the other's of 0 and 1.
    "kyvhash_pre": "(..()r() s//)",
    "kyvhash_fin": "..()...()..()",
    "keccakf": "(())",
    # Past the permutation inside the message loop on all but 4 of its 588 bytes.
    "sha3": ".(k).()()",
    "sha512": ".()(.)()",
    "sha512_block": "()()()",
    "blake2b": ".()(...)()",
    "blake2b_block": "()()",
    # Past the run of four whole blocks (there is none), and of eight in RIPEMD-160.
    "blake2s": ".t().()(...)()",
    "blake2s_block": "()",
    "ripemd160": ".t().()(.)()",
    "ripemd160_block": "(.//)(.//)",  # each round's function by its group: a switch
}

# Taken shares of a row's letters, per function (or a function of the image's Kernel): the
# powers' steps by their program as the image holds it (chain_shares; at this writing past the
# load on all steps but 1 of 18 and 1 of 32 and on all 56, past the squarings on the 7, 6 and 13
# steps that have none, past the keep on all but one of 32 and 56, past the store on 10 of 18
# (the 64-bit chain: without a branch), 25 of 32 and 42 of 56), the curve products' by the
# window's levels (curve_shares).
SHARES = {
    "curve_mul4": curve_shares,
    # The early stop is tested after batches 16 and 17 of the 18 counted, and stops after the
    # second.
    "inv_f256": {"a": 16 / 18, "b": 1 / 2},
    "inv_secp": {"a": 16 / 18, "b": 1 / 2},
    "kyvhash_pre": {"r": 3 / 6, "s": 4 / 6},
    "sha3": {"k": 584 / 588},
    "expfix64x2": lambda kernel: chain_shares(kernel, "KYV_X64"),
    "expfix128x2": lambda kernel: chain_shares(kernel, "KYV_X128"),
    "expfix256x2": lambda kernel: chain_shares(kernel, "KYV_X256"),
}

# sm_120 lays some functions out otherwise. The curve products: the rare ends of the reductions
# mostly without a branch, the field difference's second correction inline, the later levels'
# entries on a uniform predicate, the first level's canonical test before its inversion behind a
# branch; the same joins by its own layout. Checked per loop against sm_86 (whose PTX differs in
# the carries only): with this row the common path holds the same multiplies a trip (76, 339.4,
# 74 and 326.1 in the four loops) and the same local loads and stores (13, 64.9, 12 and 71.6) as
# sm_86's with its row. The inversions' divsteps: a loop of their own in each batch.
BRANCHES_SM = {120: {
    "curve_mul4": "tt... (tt...) t (t...at..) (tt... . (tt...) . (t...bt..) c) .",
    "inv_f256": "(() ab)",
    "inv_secp": "(() ab)",
    "ripemd160_block": "(.)(.)",  # the round functions without a switch
}}

# A switch's runs go on to its first case, the count not knowing its jump table (the cases of
# the hashes' switches differ by a few instructions). The calls its cases make, a call of the
# function, from the source: the six messages' hashes.
SWITCH_CALLS = {
    "kyvhash_pre": {"sha3": 2, "sha512": 1, "ripemd160": 1, "blake2s": 1, "blake2b": 1},
}


# The signed-digit module of s22 (signed_digit.cl, 7 digits of 21 bits, 4 of 22 and a top digit of
# 20): a work item hashes 16 nonces in lockstep, so its own functions run once a work item
# (1/16 a hash) and the rest as their lanes say. The header parts start from midstates made once
# a work item (two Keccak permutations, a block each of SHA-512 and BLAKE2b, two of RIPEMD-160
# and BLAKE2s), and each hash finishes every message with one more block. Every architecture lays
# it out alike (the carry-row arithmetic throughout), the inversions' divsteps as sm_120's.
def _tags(*suffixes):
    """The byte loops of a tag per message: its suffix four bytes a trip, the rest by 4 (none)
    and one a trip (by the suffix's length: trips that vary)."""
    return [Varies(n) for s in suffixes for n in (s // 4, 0, s % 4)]


def _tag_rows(*suffixes):
    """A tag's branches: past the suffix's last bytes where it has none."""
    return " ".join("..()" + ("t" if s % 4 == 0 else ".") + "..()..()" for s in suffixes)


SIGNED_22 = {
    "stages": (
        ("header parts", {"sd_mid_init": 1 / 16, "sd_mid_pre": 1, "sd_mid_fin": 1,
                          "keccakf": 2 / 16 + 2, "sha512_block": 1 / 16 + 1,
                          "ripemd160_block": 2 / 16 + 1, "blake2s_block": 2 / 16 + 1,
                          "blake2b_block": 1 / 16 + 1}),
        ("expansion", {"sd_s12": 1}),
        ("stage 1", {"kyvmix_s1": 1, "expfix64x2": 32}),
        ("stage 2", {"kyvmix_s2": 1, "expfix128x2": 16}),
        # A work item's 16 steps: 16 lanes of two powers and four curve sums, one inversion.
        ("stage 3", {"sd_s3": 1 / 16, "expfix256x2": 32, "sd_curve_sum": 64, "inv_secp": 1}),
        # 64 steps: 16 lanes of a table power, one inversion.
        ("stage 4", {"sd_s4": 1 / 16, "powtab256x2": 64, "inv_f256": 4}),
        ("output and final hash", {"kyvhash_scan": 1 / 16, "kyvhash_fin": 1, "sha3": 1,
                                   "keccakf": 3}),
    ),
    "loops": {
        # the lanes two a trip (a midstate's digest and stages 1 and 2); the 16 hashes' ends
        "kyvhash_scan": [8, 16],
        "sd_mid_init": _tags(9, 9, 8, 11, 8, 8),
        # the tag; the rest of SHA3-512's message (64 bytes) by 4 and by 1 (by the message's
        # length)
        "sd_mid_pre": _tags(9) + [Varies(16), Varies(0)],
        # per message: the tag; SHA3-384's 32 last bytes by 4 and by 1; SHA-512's, RIPEMD-160's,
        # BLAKE2s's and BLAKE2b's last block (128, 64, 64 and 128 bytes by 4) and BLAKE2s's
        # digest (32 bytes by 4)
        "sd_mid_fin": _tags(9) + [Varies(8), Varies(0)] + _tags(8) + [32] + _tags(11) + [16]
        + _tags(8) + [16, 8] + _tags(8) + [32],
        "sd_s12": [24, 16, 16],
        # the expansion's words in 16 steps of 16 lanes; the lanes' sums; their four points'
        # conversions; the lanes' walk back; the steps
        "sd_s3": [16 * 16 * 24, 16 * 16 * 16, 16 * 16 * 16, 256, 1024, 256, 16],
        # the lanes' powers and their walk back in 64 steps; the steps; the 16 outputs
        "sd_s4": [1024, 1024, 64, 16],
        "sd_curve_sum": [11],          # the digits below the top one
        "powtab256x2": [7],            # 16 rows of 16-bit digits: 7 trips of two, the last apart
        "sha3": [Varies(316), 8],      # the final hash's 316 bytes; its 32 digest bytes by 4
    },
    "branches": {
        # The lanes' ends: the target's top word decides; no hit.
        "kyvhash_scan": "() (t...t)",
        "sd_mid_init": _tag_rows(9, 9, 8, 11, 8, 8),
        "sd_mid_pre": _tag_rows(9) + " () t()",
        "sd_mid_fin": _tag_rows(9) + " () t() " + _tag_rows(8) + " (.) " + _tag_rows(11)
        + " (.) " + _tag_rows(8) + " (.) () " + _tag_rows(8) + " (.)",
        "sd_s12": "()()()",
        # Past the fold fix of the step's product; "a" past a product a lane on one lane of 16
        # (the first lane's own Z starts the product, the first's walk back has no earlier
        # ones); past the fixed point of an invalid scalar.
        "sd_s3": "((()()() ta) (aa (t)))",
        "sd_s4": "((at) (atat)) ()",
        # k below n (its top word decides) and no reduction; m = n - k or k (decided by the top
        # word). Each digit: a digit 0 (never) and a negative one's y (half the lanes: the warp
        # takes both); "f" the first digit's point taken as it is; past the rare doubling and
        # P + (-P). The top digit: never 0, the sum never at infinity, no doubling.
        "sd_curve_sum": "t...tt... (..ftt) .tt.",
        "inv_f256": "(() ab)",
        "inv_secp": "(() ab)",
        "sha3": ".(k)()",
    },
    "shares": {
        "sd_s3": {"a": 1 / 16},
        "sd_s4": {"a": 1 / 16},
        "sd_curve_sum": {"f": 1 / 11},
        "sha3": {"k": 314 / 316},      # past the permutation on all but 2 of 316 bytes
    },
    "rolled": {"inv_f256": 2, "inv_secp": 2},
}


# The windows the tables describe, and what differs from window 16 in each. Window 22 (21-bit
# digits, the last four 22 bits wide: 12 digits, 6 points a sum after the first level) keeps the
# digits' table entries in two loops (4 sums of 12 digits); its first level has 24 pairs, the
# later levels 12 + 4 + 4 (6, 3 and 2 points a sum), and the level of 3 points moves its odd
# point up ("c": stepped over on the other two levels).
WINDOWS = {
    "16": {},
    "22": {
        "branches": {
            "curve_mul4": "(()) t..t...... (t..t......t) (t......t.attt......t.ttt.t.t.tt.)"
                          " (t..t...... . (t..t......t) . (t......t.bttt......t.ttt.t.t.tt.) c)"
                          " .",
        },
        "branches_sm": {120: {
            "curve_mul4": "(()) tt... (tt...) t (t...at..) (tt... . (tt...) . (t...bt..) c) .",
        }},
    },
    "s22": SIGNED_22,
}


# --- the image's module ---

def window_name(code):
    """A window code as tuning names it: 22, or s22 for 122."""
    return str(code) if code < 100 else f"s{code - 100}"


class Module:
    """The module an image was built as: its row of the build's module table (modules.json,
    which src/backend/kernels/cuda/CMakeLists.txt writes beside the images from its module
    rows) and the defines of the PTX that the image was assembled from (its twin's, for the
    architectures that take the twin)."""

    def __init__(self, row, sm):
        self.name, self.kind, self.text = row["name"], row["kind"], row["text"]
        self.window = window_name(row["code"])
        self.defines = row["twin_defines"] if sm in row["twin"] else row["defines"]
        self.defaults = None

    def value(self, name):
        """A define as the module's PTX had it: from its defines, else as its kernel text first
        defines it (the default it gives)."""
        for define in self.defines:
            key, _, value = define.partition("=")
            if key == name:
                return int(value or "1", 0)
        if self.defaults is None:
            try:
                with open(self.text, encoding="utf-8") as f:
                    text = f.read()
            except OSError as e:
                fail(f"{self.name}: its kernel text {self.text} cannot be read ({e.strerror})")
            self.defaults = {}
            for m in re.finditer(r"^#define (\w+) (\d+)\s*$", text, re.MULTILINE):
                self.defaults.setdefault(m.group(1), int(m.group(2)))
        if name not in self.defaults:
            fail(f"{self.name}: neither its defines nor its kernel text {self.text} give {name}")
        return self.defaults[name]


def image_module(path, sm, stem=None, table=None):
    """The module of the image at path, by its file name in the module table (by default the
    one beside it), or the module named stem."""
    table = table or os.path.join(os.path.dirname(os.path.abspath(path)), "modules.json")
    try:
        with open(table, encoding="utf-8") as f:
            rows = json.load(f)["modules"]
    except OSError as e:
        fail(f"{table}: no module table ({e.strerror}): the count takes an image's loops from "
             f"its module's defines, in the table the build writes beside its images (name one "
             f"with --modules, and the image's module with --module)")
    except (ValueError, KeyError, TypeError) as e:
        fail(f"{table}: not a module table ({e})")
    if stem is not None:
        row = next((r for r in rows if r["name"] == stem), None)
        if row is None:
            fail(f"--module {stem}: the module table {table} has no such module (it has "
                 + ", ".join(r["name"] for r in rows) + ")")
    else:
        name = os.path.basename(path)
        found = [(r, image["sm"]) for r in rows for image in r["sass"]
                 if os.path.basename(image["image"]) == name]
        if not found:
            fail(f"an image that the module table {table} does not name: the count takes an "
                 f"image's loops from its module's defines, so name the module it was built as "
                 f"with --module")
        row, built = found[0]
        if built != sm:
            fail(f"the module table names it an image for sm_{built}, but its machine code is "
                 f"for sm_{sm}")
    if row["kind"] == "build":
        fail(f"{row['name']}: the row builder's module; the count describes the hash kernels")
    return Module(row, sm)


class Kernel:
    """An image as the count's tables read it: its architecture, its module, its window's table
    and its constants."""

    def __init__(self, data, module):
        self.data, self.sm, self.module = data, image_sm(data), module
        self.window = module.window
        self.table = window_table(self.window)

    def constant(self, symbol):
        return constant_bytes(self.data, symbol)


def window_table(window):
    if window not in WINDOWS:
        fail(f"window {window}: the count's tables describe windows "
             + ", ".join(WINDOWS) + " only (its loops' trips and rows of branches)")
    return WINDOWS[window]


def derived(entry, kernel):
    """A table's entry, or what it gives for this image where it is a function of its Kernel."""
    return entry(kernel) if callable(entry) else entry


def loops_of(name, kernel):
    return derived(kernel.table.get("loops", {}).get(name, LOOPS.get(name, [])), kernel)


def branch_row(name, kernel):
    for rows in (kernel.table.get("branches_sm", {}).get(kernel.sm, {}),
                 kernel.table.get("branches", {}), BRANCHES_SM.get(kernel.sm, {}), BRANCHES):
        if name in rows:
            return rows[name]
    return None


def shares_of(name, kernel):
    return derived(kernel.table.get("shares", {}).get(name, SHARES.get(name, {})), kernel)


# sm_120 (whose image the build makes from the carry-row PTX, with the divsteps unpacked) lays two
# parts out otherwise. It keeps the inversions' 30 divsteps a batch as a loop of their own, 14
# steps a trip (six multiplies each) and 2 trips (a counter from 28 down by 14), the last 2 steps
# after it; that loop closes first and lies inside the batch loop, and its executions per call
# are the batch loop's times these.
ROLLED_RUNS = {120: {"inv_f256": 2, "inv_secp": 2}}
# And it inlines the rare second correction of the field difference, which the common path
# never reaches (no call a hash).
INLINED = {120: {"fsub_c"}}


def loop_trips(f, loops, runs):
    """The trips of f's loops in the machine code's order, from its row in LOOPS (and the runs of
    its divsteps' own loop, where they have one)."""
    if runs is None or len(f.loops) != len(loops) + 1:
        return loops
    (head, back), (outer_head, outer_back) = f.loops[0], f.loops[1]
    if not outer_head <= head <= back < outer_back:
        fail(f"{f.name}: on sm_{f.sm} the runs' loop does not lie in the batch loop")
    return [loops[0] * runs] + loops


def steps_over_closing_branch(f, k):
    """Whether the conditional branch f.code[k] goes just past an unconditional backward branch
    that follows it."""
    at, lo, hi = f.code[k]
    if branch_target(lo, hi, at, f.sm) != at + 32 or k + 1 >= len(f.code):
        return False
    at2, lo2, hi2 = f.code[k + 1]
    return (lo2 & 0x1FF == BRA and unconditional(lo2, f.sm)
            and branch_target(lo2, hi2, at2, f.sm) < at2)


def branch_marks(f):
    """f's branches as a row reads them: (address, mark) in address order, the mark "(" for a
    loop's head, ")" for its backward branch, "." for a conditional forward branch and "/" for a
    switch's branch through a register."""
    index = {at for at, _, _ in f.code}
    marks = [(head, 0, "(") for head, _ in f.loops]
    for k, (at, lo, hi) in enumerate(f.code):
        if lo & 0x1FF == BRX:
            marks.append((at, 1, "/"))
        if lo & 0x1FF not in (BRA, CALL):
            continue
        target = branch_target(lo, hi, at, f.sm)
        if target < at and lo & 0x1FF == BRA:
            marks.append((at, 1, ")"))
        elif (target > at and target in index and not unconditional(lo, f.sm)
              and not steps_over_closing_branch(f, k)):
            marks.append((at, 1, "."))
    return [(at, mark) for at, _, mark in sorted(marks)]


def row_difference(f, marks, found, wanted):
    """Where f's branches and its row part: the first stretch between two loop marks (a loop's
    head or backward branch) whose conditional branches or switches the row names otherwise, by
    its addresses, or the loops themselves."""
    def stretches(text):
        return text.replace("(", "|(|").replace(")", "|)|").split("|")

    def loops(text):
        return "".join(c for c in text if c in "()")
    if loops(found) != loops(wanted):
        return (f"its loops lie otherwise: {found.count('(')} in the machine code, "
                f"{wanted.count('(')} in its row")
    edges = [f.start] + [at for at, m in marks if m in "()"] + [f.code[-1][0] + 16]
    ours, theirs = stretches(found)[::2], stretches(wanted)[::2]
    k = next(i for i, (x, y) in enumerate(zip(ours, theirs)) if x != y)
    start, end = edges[k], edges[k + 1]
    for mark, kind in ((".", "conditional branch(es)"), ("/", "switch(es)")):
        n, rows = ours[k].count(mark), theirs[k].count(mark)
        if n != rows:
            break
    else:
        mark, kind = ".", "conditional branch(es)"
        n = rows = ours[k].count(mark)
    lie = [at for at, m in marks if m == mark and start <= at <= end]
    more = (f"{n - rows} more" if n > rows else f"{rows - n} fewer") if n != rows else "as many"
    listed = ", ".join(f"{at:#x}" for at in lie) or "none"
    return (f"the machine code has {more} {kind} than its row names between "
            f"{start:#x} and {end:#x} (stretch {k} of its row): {n} there (at {listed}), the "
            f"row {rows}")


def match_row(f, row, shares, where):
    """The taken share of each conditional forward branch of f by its address, from its row;
    a fault where the row and the machine code's branches differ."""
    marks = branch_marks(f)
    letters = [c for c in (row or "") if not c.isspace()]
    found = "".join(m for _, m in marks)
    wanted = "".join(c if c in "()/" else "." for c in letters)
    if row is None or found != wanted:
        fail(f"{f.name} ({where}): " + row_difference(f, marks, found, wanted) + ". A change of "
             f"the kernel added, lost or moved a branch of {f.name}: match its row in BRANCHES "
             f"(and its LOOPS and SHARES) to the kernel source again. The machine code reads "
             f"{found or '(none)'}, the row {wanted or '(none)'}")
    out = {}
    for (at, mark), c in zip(marks, letters):
        if mark != ".":
            continue
        if c == ".":
            out[at] = 0.0
        elif c == "t":
            out[at] = 1.0
        elif c in shares:
            out[at] = shares[c]
        else:
            fail(f"{f.name}: its row's letter {c} has no share in SHARES")
    return out


def weighted_counts(f, loops, row, shares, where, runs=None):
    """Class counts and pipe slots of one call of f. Each instruction counts its runs a call,
    carried forward from the start: a conditional branch passes its row's share of its runs to
    its target and the rest on; a loop's head runs its trips (from LOOPS), and its exit passes on
    the runs that entered it less those that left it by a jump; an unconditional return ends it.
    So the rare paths (a point doubling in the curve sum, the taken early exits) count nothing,
    and an if-else counts each arm by its share. Also the runs of its calls, by callee."""
    loops = loop_trips(f, loops, runs)
    if len(loops) != len(f.loops):
        fail(f"{f.name} ({where}): the machine code has {len(f.loops)} loops, the trip table "
             f"{len(loops)}: match the table to the kernel source again")
    shares = match_row(f, row, shares, where)
    index = {at for at, _, _ in f.code}
    heads = collections.defaultdict(list)
    for n, ((head, back), trips) in enumerate(zip(f.loops, loops)):
        heads[head].append((back, n, trips))
    backs = {back: n for n, (_, back) in enumerate(f.loops)}
    callees = dict(f.calls)
    entered, left, calls = {}, collections.Counter(), collections.Counter()
    runs = collections.Counter({f.code[0][0]: 1.0})
    counts = collections.Counter()
    pipes = collections.Counter()

    def jump(at, target, n):
        runs[target] += n
        for m, (head, back) in enumerate(f.loops):
            if head <= at <= back < target:
                left[m] += n

    for k, (at, lo, hi) in enumerate(f.code):
        n = runs.pop(at, 0.0)
        for back, m, trips in sorted(heads.get(at, ()), reverse=True):  # outer loops first
            entered[m] = n
            n = float(trips) if n > 0 else 0.0
        after = f.code[k + 1][0] if k + 1 < len(f.code) else None
        c = classify(lo, hi, f.sm)
        if c is not None and n:
            counts[c[0]] += n
            pipes["issue"] += n
            if c[0] == "multiply":
                pipes["multiply slots"] += c[1] * n
            pipes["multiply"] += c[1] * n
            pipes["alu"] += c[2] * n
        op = lo & 0x1FF
        if at in callees:
            calls[callees[at]] += n
        if op == BRA and at in backs:
            m = backs[at]
            n = max(0.0, entered.get(m, 0.0) - left[m])
        elif op in (BRA, CALL):
            target = branch_target(lo, hi, at, f.sm)
            if target > at and target in index:
                share = 1.0 if unconditional(lo, f.sm) else shares.get(at, 0.0)
                jump(at, target, n * share)
                n *= 1 - share
        elif op in (RET, EXIT) and unconditional(lo, f.sm):
            n = 0.0
        if after is not None:
            runs[after] += n
    return counts, pipes, calls


def check_trips(f, loops, where):
    """Each loop of f whose counter the machine code shows (loop_counter) against its trip
    table: a plain figure must be the counter's trips an entry times the executions of the loop
    around it (or one call), and a loop whose exit compares with a value that is not a constant
    must be one whose figure Varies. A trip that a kernel change moves, or a bound it makes
    depend on data, fails the count."""
    for n, ((head, back), trips) in enumerate(zip(f.loops, loops)):
        if isinstance(trips, Varies) or (read := loop_counter(f, n)) is None:
            continue
        around = [m for m, (h, b) in enumerate(f.loops) if h <= head and back < b]
        outer = loops[max(around, key=lambda m: f.loops[m][0])] if around else 1
        loop = f"{f.name} ({where}): loop {n + 1} of {len(f.loops)} ({head:#x} to {back:#x})"
        if read[0] == "varies":
            fail(f"{loop} ends by {read[1]}: its trips vary with data the count cannot know, "
                 f"where its trip table gives {trips:g} a call. Make its trips fixed in the "
                 f"kernel, or give it a Varies figure in LOOPS")
        if abs(read[1] * outer - trips) > 1e-9 * max(1.0, trips):
            fail(f"{loop} runs {read[1]} trips an entry in the machine code ({read[2]}), "
                 f"{read[1] * outer:g} a call, its trip table {trips:g}: match its LOOPS to "
                 f"the kernel source again")


def rolled_runs(f, kernel):
    """The runs of f's divsteps' own loop a batch, where it has one."""
    return kernel.table.get("rolled", ROLLED_RUNS.get(kernel.sm, {})).get(f.name)


def call_counts(f, kernel, where):
    """weighted_counts of f by the tables of its image, its trips checked against its loops'
    counters."""
    runs = rolled_runs(f, kernel)
    loops = loops_of(f.name, kernel)
    result = weighted_counts(f, loops, branch_row(f.name, kernel), shares_of(f.name, kernel),
                             where, runs)
    check_trips(f, loop_trips(f, loops, runs), where)
    return result


def row_text(counts, pipes, n, widths):
    """A report line's figures: the classes' runs and the pipes' slots, times n, whole."""
    return ("".join(f" {round(counts[k] * n):>{w}}" for k, w in zip(CLASSES, widths))
            + "".join(f" {round(pipes[k] * n):>10}"
                      for k in ("issue", "multiply slots", "multiply", "alu")))


def check_calls(entry, stages, sites, where):
    """Each function's calls a hash as its stages list them, against those its callers make: the
    runs of their call sites a call (`sites`, by caller and callee) times the callers' own calls,
    from the entry down. A call that a kernel change adds or moves, or a trip that no longer
    matches, fails the count."""
    listed = collections.Counter()
    for _, calls in stages:
        listed.update(calls)
    sites = dict(sites)
    for name, calls in SWITCH_CALLS.items():
        if name in sites:
            if set(calls) != set(sites[name]):
                fail(f"{name} ({where}): it calls " + ", ".join(sorted(sites[name]))
                     + ", its switch's calls in SWITCH_CALLS are " + ", ".join(sorted(calls)))
            sites[name] = calls
    made = {}

    def calls_of(name):
        if name not in made:
            made[name] = listed[entry] if name == entry else sum(
                calls_of(caller) * callees[name] for caller, callees in sites.items()
                if callees.get(name))
        return made[name]
    for name in sites:
        got, want = calls_of(name), listed[name]
        if abs(got - want) > 1e-6 * max(1.0, want):
            fail(f"{name} ({where}): its callers' sites call it {got:g} times a hash, its stages "
                 f"list {want:g}: match its calls in the stages, or its callers' trips and rows, "
                 f"to the kernel source again")


def check_sm(sm):
    if sm not in KNOWN_SM:
        fail(f"sm_{sm}: the classifier knows the encoding of "
             + ", ".join(f"sm_{k}" for k in KNOWN_SM[:-1]) + f" and sm_{KNOWN_SM[-1]} only")


def report(kernel, entry, by_function=False):
    """The report's lines."""
    sm, window = kernel.sm, kernel.window
    check_sm(sm)
    lines = []
    out = lines.append
    funcs = {f.name: f for f in functions_of(kernel.data, entry)}
    stages = kernel.table.get("stages", STAGES)
    where = f"sm_{sm}, window {window}"
    listed = {name for _, calls in stages for name in calls}
    for name in funcs:
        if name not in listed:
            fail(f"{name}: a function of {entry} that no stage lists: add its calls per hash")
    for name in listed - INLINED.get(sm, set()):
        if name not in funcs:
            fail(f"{name}: listed, but not in the machine code of {entry}")
    weights = {name: call_counts(f, kernel, where) for name, f in funcs.items()}
    check_calls(entry, stages, {name: w[2] for name, w in weights.items()}, where)
    out(f"machine code of {entry} per hash, instructions by class "
        f"(static counts weighed by calls and loop trips):")
    widths = [max(len(h), 9) for h in CLASS_HEADER]
    out(f"{'stage':<22}" + "".join(f" {h:>{w}}" for h, w in zip(CLASS_HEADER, widths))
        + f" {'all':>10} {'mul slots':>10} {'IMAD pipe':>10} {'ALU pipe':>10}")
    total, total_pipes = collections.Counter(), collections.Counter()
    for stage, calls in stages:
        counts, pipes = collections.Counter(), collections.Counter()
        for name, n in calls.items():
            if name not in funcs:
                if n:
                    fail(f"{name}: inlined on sm_{sm}, but {n} calls a hash are listed")
                continue
            c, p, _ = weights[name]
            for k, v in c.items():
                counts[k] += v * n
            for k, v in p.items():
                pipes[k] += v * n
        total.update(counts)
        total_pipes.update(pipes)
        out(f"{stage:<22}" + row_text(counts, pipes, 1, widths))
    if by_function:
        out("per function (all its calls of the hash, its callees apart):")
        for name in sorted(funcs):
            counts, pipes = collections.Counter(), collections.Counter()
            n = sum(calls.get(name, 0) for _, calls in stages)
            c, p, _ = weights[name]
            out(f"  {name:<20}" + row_text(c, p, n, widths))
    out(f"{'per hash':<22}" + row_text(total, total_pipes, 1, widths))
    issue = total_pipes["issue"] / ISSUE_LANES
    multiply = total_pipes["multiply"] / MULTIPLY_LANES
    alu = total_pipes["alu"] / ALU_LANES
    out(f"cycles per SM and hash: issue = instructions / {ISSUE_LANES}; multiply pipe = "
        f"slots / {MULTIPLY_LANES} (every IMAD form, IMAD.WIDE and IMAD.HI 2 slots); ALU = "
        f"IADD3 and the other integer ALU instructions / {ALU_LANES}")
    bound = max(issue, multiply, alu)
    out(f"machine code per hash (sm_{sm}, window {window}): {total_pipes['issue'] / 1e6:.2f} M "
        f"instructions; multiply pipe {multiply / 1e3:.1f} K, ALU {alu / 1e3:.1f} K, issue "
        f"{issue / 1e3:.1f} K cycles per SM; bound {bound / 1e3:.1f} K cycles")
    return lines


def loop_lines(kernel, entry):
    """Each loop's executions a call by the tables, and what its counter in the machine code
    shows."""
    where = f"sm_{kernel.sm}, window {kernel.window}"
    lines = [f"loops of {entry} ({where}, module {kernel.module.name}): executions a call by "
             f"the trip tables; trips an entry as the machine code's counter shows them"]
    for f in functions_of(kernel.data, entry):
        loops = loop_trips(f, loops_of(f.name, kernel), rolled_runs(f, kernel))
        for n, (head, back) in enumerate(f.loops):
            trips = loops[n] if n < len(loops) else None
            table = ("none" if trips is None else
                     f"{trips:g}" + (" (varies)" if isinstance(trips, Varies) else ""))
            read = loop_counter(f, n)
            shown = ("not read" if read is None else
                     f"varies: it ends by {read[1]}" if read[0] == "varies" else
                     f"{read[1]} ({read[2]})")
            lines.append(f"  {f.name:<18} loop {n + 1} ({head:#x} to {back:#x}): {table}; "
                         f"the machine code: {shown}")
    return lines


def print_static(data, entry):
    print(f"static machine code of {entry} per function")
    print(f"{'function':<18}" + "".join(f" {h:>9}" for h in CLASS_HEADER) + "  loops calls")
    for f in functions_of(data, entry):
        c = static_counts(f)
        print(f"{f.name:<18}" + "".join(f" {round(c[k]):>9}" for k in CLASSES)
              + f"  {len(f.loops):>5} {len(f.calls):>5}")


# --- probes ---

STRICT = ("multiply", "carry", "alu", "slots")  # always checked, 0 when a probe names none


def probe_counts(data, entry):
    """Static class counts of an entry and its subroutines, with the multiply class's slots, the
    number of loops, the trips an entry that the loop reader finds in them and the number of
    loops it finds to end on a value that varies."""
    counts = collections.Counter()
    for f in functions_of(data, entry):
        counts["loops"] += len(f.loops)
        for n in range(len(f.loops)):
            if (read := loop_counter(f, n)) is not None:
                counts[read[0]] += read[1] if read[0] == "trips" else 1
        for _, lo, hi in f.code:
            if (c := classify(lo, hi, f.sm)) is not None:
                counts[c[0]] += 1
                if c[0] == "multiply":
                    counts["slots"] += c[1]
    return counts


def check_probes(folder, sources):
    """Each probe NAME.ptx in `sources` states the mix it was written to have in a line
    `// expect: key n, key n...` (keys: the classes, `slots` for the multiply class's slots,
    `loops`, `trips` for the trips an entry the loop reader finds, `varies` for the loops it
    finds to end on a varying value), or for one architecture in a line `// expect sm_N: ...`.
    Multiply, carry, ALU and slots must match, 0 where the line names none; moves, memory,
    control, loops, trips and varies only where it names them, since ptxas adds its own (the
    argument loads, the exit)."""
    faults = 0
    cubins = sorted(glob.glob(os.path.join(folder, "*.cubin")))
    if not cubins:
        fail(f"no probe cubins in {folder}")
    for cubin in cubins:
        name = os.path.splitext(os.path.basename(cubin))[0]
        with open(os.path.join(sources, name + ".ptx")) as f:
            text = f.read()
        data = read_image(cubin)
        sm = image_sm(data)
        m = (re.search(rf"^// expect sm_{sm}: (.*)$", text, re.MULTILINE)
             or re.search(r"^// expect: (.*)$", text, re.MULTILINE))
        if not m:
            fail(f"{name}.ptx: no '// expect:' line")
        expected = dict.fromkeys(STRICT, 0)
        for item in m.group(1).split(","):
            key, n = item.split()
            if key not in CLASSES + ("slots", "loops", "trips", "varies"):
                fail(f"{name}.ptx: unknown key {key}")
            expected[key] = int(n)
        entry = re.search(r"\.entry\s+(\w+)", text).group(1)
        counts = probe_counts(data, entry)
        got = {k: counts[k] for k in expected}
        if got != expected:
            faults += 1
            print(f"FAULT {name}: counted {got}, the probe states {expected}")
        else:
            print(f"ok {name}: " + ", ".join(f"{k} {v}" for k, v in got.items() if v))
    sys.exit(1 if faults else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", nargs="?")
    parser.add_argument("--entry", default="kyvhash_scan")
    parser.add_argument("--static", action="store_true")
    parser.add_argument("--module", metavar="STEM",
                        help="the module the image was built as (kyvhash_w16...; by default "
                             "the one whose image has the image's file name)")
    parser.add_argument("--modules", metavar="FILE",
                        help="the build's module table (by default modules.json beside the "
                             "image)")
    parser.add_argument("--functions", action="store_true",
                        help="the report with a line per function")
    parser.add_argument("--loops", action="store_true",
                        help="each loop's trips by the tables and by the machine code")
    parser.add_argument("--out", help="write the report to this file, and only its last line "
                                      "to the output")
    parser.add_argument("--keep-going", action="store_true",
                        help="a fault is reported, not an error (for the build)")
    parser.add_argument("--check-probes", metavar="DIR", help="the probes' cubins")
    parser.add_argument("--sources", help="with --check-probes: the probes' PTX texts",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                             "tests", "cuda", "sass_probes"))
    args = parser.parse_args()
    try:
        if args.check_probes:
            check_probes(args.check_probes, args.sources)
        if not args.image:
            parser.error("an image is needed")
        data = read_image(args.image)
        if args.static:
            print_static(data, args.entry)
            return 0
        check_sm(image_sm(data))
        kernel = Kernel(data, image_module(args.image, image_sm(data), args.module,
                                           args.modules))
        lines = (loop_lines(kernel, args.entry) if args.loops
                 else report(kernel, args.entry, args.functions))
    except Fault as e:
        lines = [f"machine_code_cost: {args.image}: {e}"]
        if not args.keep_going:
            print(lines[0], file=sys.stderr)
            return 1
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"{lines[-1]} (the report: {args.out})")
    else:
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
