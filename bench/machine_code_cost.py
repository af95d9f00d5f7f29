#!/usr/bin/env python3
"""Counts what the card executes for one KYVHash: reads a machine-code image of the kernels (a
cubin ELF file, raw deflate as the build embeds it, or plain), classifies every 16-byte
instruction from its encoding, and weighs the static counts by how often each function and loop
runs per hash. No disassembler is needed: the opcode and flag bits below were read off small PTX
probes that ptxas assembles (tests/cuda/sass_probes), and the probe test checks them.

  machine_code_cost.py IMAGE [--entry kyvhash_scan]   the report per stage and per hash
                                                      (--functions: and per function)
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
import os
import re
import struct
import sys
import zlib

CLASSES = ("multiply", "carry", "alu", "move", "memory", "control", "other")
CLASS_HEADER = ("multiply", "carry", "other ALU", "moves", "memory", "control", "other")

IMAD, IMAD_WIDE, IMAD_HI, IADD3 = 0x024, 0x025, 0x027, 0x010
BRA, CALL, RET, EXIT, NOP = 0x147, 0x144, 0x150, 0x14D, 0x118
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
    """(name, section index, value) of every symbol."""
    out = []
    for _, kind, offset, size, link in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][2]
        for k in range(size // 24):
            name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, offset + 24 * k)
            start = strings + name
            out.append((data[start:data.index(b"\0", start)].decode(errors="replace"), shndx,
                        value))
    return out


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
    starts = sorted((value, source_name(name, entry)) for name, shndx, value in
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


# --- how often each part runs per hash (kyvhash_scan, window 16) ---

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

# Executions per call of each loop body, in the order of the loops' backward branches in the
# function (an inner loop closes before its outer one). A body runs as often as its innermost
# loop says; the rest of a function once a call. The figures come from the kernel source's trip
# counts and the unrolling seen in the machine code (the number of a loop's repeated operations,
# such as a divstep's four multiplies, against the source's). Marked "~": byte copies of
# message-dependent length, estimated (a few thousand instructions per hash in all).
LOOPS = {
    # The affine sums by levels at window 16 (16 points a sum): the first level's 32 pairs, its
    # products of denominators and its walk back; the later levels' 16 + 8 + 4 pairs, the same
    # two loops; and the three later levels.
    "curve_mul4": [32, 32, 28, 28, 3],
    # sum(KYV_X64_SQ) squarings; KYV_X64_STEPS steps, a product each, each counted with its
    # load, kept square and store, which most steps skip (an upper bound)
    "expfix64x2": [55, 18],
    "expfix128x2": [125, 32],
    "expfix256x2": [251, 56],
    "powtab256x2": [7],                 # KYV_POW256_ROWS - 1 rows (16-bit rows), two a trip and the last apart
    # The divsteps unrolled in full (two runs of 15 a batch, no loop of their own); 18 batches,
    # where a warp's early stop falls: of 20,000 random inputs per modulus 95 % need 18 batches
    # (g = 0 after 517 divsteps on average, 537 at most), the rest 17, so a warp of 32 lanes all
    # but never stops after the 17th.
    "inv_f256": [18],
    "inv_secp": [18],
    "kyvmix512": [64],                  # stage 4
    "kyvmix_s1": [32],
    "kyvmix_s2": [240, 16],             # powtab128's 15 rows a step; 16 steps
    "kyvmix_s3": [16],
    "kyvmix_s123": [24, 16, 16],        # the expansion's 64-, 128- and 256-bit words
    "keccakf": [144, 24],               # rho and pi unrolled 4 (6 a round); 24 rounds
    "sha512_block": [16, 64, 80],
    "blake2b_block": [16, 12],
    "blake2s_block": [10],
    "ripemd160_block": [80, 80],        # the two lines
    "kyvhash_pre": [480, 96, 6],        # ~ header and tag bytes of six messages
    "kyvhash_fin": [64, 64, 48],        # ~ digest bytes
    "sha3": [128, 32, 48],              # ~ message and digest bytes
    "sha512": [8, 128, 8],              # ~
    "blake2b": [8, 128, 64],            # ~
    "blake2s": [8, 64, 64, 32],         # ~
    "ripemd160": [64, 64, 64, 20],      # ~
}


# Conditional forward branches that are taken on the common path, by their index among the
# function's conditional forward branches. Every other one is taken as falling through.
TAKEN = {
    # The affine sums by levels, each level's two loops alike: past the rare end of each field
    # difference (a borrow beyond limb 0) and of each secp256k1 reduction (a carry beyond word 2,
    # or words 2 to 7 all ones); past a rare pair's join (a point absent, or equal x) to the
    # difference of x; into the slope's product, past the doubling and the one-point joins; and
    # past the moving up of an odd point (no level at window 16 has one).
    "curve_mul4": [0, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 27,
                   29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40],
    # Past the rare end of the paired lazy folds (a carry out of a fold, its fix taken on up):
    # in the squaring loop and after the product of each step of the powers, and in each row of
    # the table products.
    "expfix64x2": [2, 4],
    "expfix128x2": [2, 5],
    "expfix256x2": [2, 6],
    "powtab256x2": [0, 1, 3],
}


# sm_120 lays the curve products' branches out otherwise (the rare ends of the reductions mostly
# without a branch, the field difference's second correction inline, the later levels' entries
# on a uniform predicate): the same joins by its own numbering. Checked per loop against sm_86
# (whose PTX differs in the carries only): with this row the common path holds the same
# multiplies (76, 344, 74 and 342 in the four loops) and the same local loads and stores (13, 65,
# 12, 72) as sm_86's with its row.
TAKEN_SM = {120: {"curve_mul4": [0, 1, 3, 5, 7, 8, 11, 13, 14]}}


def taken_row(name, sm):
    return TAKEN_SM.get(sm, {}).get(name, TAKEN.get(name, []))


# Functions whose loop exits that only step over the loop's closing branch (the sm_86 and sm_89
# form; sm_75 closes such a loop with a conditional branch back) are left out of the numbering,
# so that one TAKEN list holds on all three architectures.
UNNUMBERED_EXITS = {"curve_mul4"}


# sm_120 (whose image the build makes from the carry-row PTX, with the divsteps unpacked) lays two
# parts out otherwise. It keeps the inversions' 30 divsteps a batch as a loop of their own, 14
# steps a trip (six multiplies each) and 2 trips (a counter from 28 down by 14), the last 2 steps
# after it; that loop closes first and lies inside the batch loop, and its executions per call
# are the batch loop's times these.
ROLLED_RUNS = {120: {"inv_f256": 2, "inv_secp": 2}}
# And it inlines the rare second correction of the field difference, which the common path
# never reaches (no call a hash).
INLINED = {120: {"fsub_c"}}


def loop_trips(f, loops):
    """The trips of f's loops in the machine code's order, from its row in LOOPS."""
    runs = ROLLED_RUNS.get(f.sm, {}).get(f.name)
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


def common_path(f, taken):
    """The addresses one call runs through once: from the start, falling through conditional
    branches (but those in `taken`), following unconditional ones forward, leaving each loop at
    its backward branch (its body counts by the loop's trips instead), up to an unconditional
    return. The rare paths (a point doubling in the curve sum, the taken early exits) are left
    out; an if-else counts its first arm."""
    index = {at: k for k, (at, _, _) in enumerate(f.code)}
    conditional = 0
    seen = set()
    k = 0
    while k < len(f.code) and k not in seen:
        seen.add(k)
        at, lo, hi = f.code[k]
        op, always = lo & 0x1FF, unconditional(lo, f.sm)
        if op in (BRA, CALL):
            target = branch_target(lo, hi, at, f.sm)
            if target > at and target in index:
                if not always and f.name in UNNUMBERED_EXITS and steps_over_closing_branch(f, k):
                    k += 1
                    continue
                if not always:
                    conditional += 1
                if always or conditional - 1 in taken:
                    k = index[target]
                    continue
        elif op in (RET, EXIT) and always:
            break
        k += 1
    return {f.code[k][0] for k in seen}


def weighted_counts(f, loops, taken=()):
    """Class counts and pipe slots of one call of f."""
    loops = loop_trips(f, loops)
    if len(loops) != len(f.loops):
        fail(f"{f.name}: the machine code has {len(f.loops)} loops, the trip table "
             f"{len(loops)}: match the table to the kernel source again")
    counts = collections.Counter()
    pipes = collections.Counter()
    path = common_path(f, set(taken))
    for at, lo, hi in f.code:
        c = classify(lo, hi, f.sm)
        if c is None or at not in path:
            continue
        # The innermost loop holding the instruction: the shortest range around it.
        weight = 1
        best = None
        for (head, back), trips in zip(f.loops, loops):
            if head <= at <= back and (best is None or back - head < best):
                best, weight = back - head, trips
        counts[c[0]] += weight
        pipes["issue"] += weight
        if c[0] == "multiply":
            pipes["multiply slots"] += c[1] * weight
        pipes["multiply"] += c[1] * weight
        pipes["alu"] += c[2] * weight
    return counts, pipes


def report(data, entry, by_function=False):
    """The report's lines."""
    sm = image_sm(data)
    if sm not in KNOWN_SM:
        fail(f"sm_{sm}: the classifier knows the encoding of "
             + ", ".join(f"sm_{k}" for k in KNOWN_SM[:-1]) + f" and sm_{KNOWN_SM[-1]} only")
    lines = []
    out = lines.append
    funcs = {f.name: f for f in functions_of(data, entry)}
    listed = {name for _, calls in STAGES for name in calls}
    for name in funcs:
        if name not in listed:
            fail(f"{name}: a function of {entry} that no stage lists: add its calls per hash")
    for name in listed - INLINED.get(sm, set()):
        if name not in funcs:
            fail(f"{name}: listed, but not in the machine code of {entry}")
    out(f"machine code of {entry} per hash, instructions by class "
        f"(static counts weighed by calls and loop trips):")
    widths = [max(len(h), 9) for h in CLASS_HEADER]
    out(f"{'stage':<22}" + "".join(f" {h:>{w}}" for h, w in zip(CLASS_HEADER, widths))
        + f" {'all':>10} {'mul slots':>10} {'IMAD pipe':>10} {'ALU pipe':>10}")
    total, total_pipes = collections.Counter(), collections.Counter()
    for stage, calls in STAGES:
        counts, pipes = collections.Counter(), collections.Counter()
        for name, n in calls.items():
            if name not in funcs:
                if n:
                    fail(f"{name}: inlined on sm_{sm}, but {n} calls a hash are listed")
                continue
            c, p = weighted_counts(funcs[name], LOOPS.get(name, []), taken_row(name, sm))
            for k, v in c.items():
                counts[k] += v * n
            for k, v in p.items():
                pipes[k] += v * n
        total.update(counts)
        total_pipes.update(pipes)
        out(f"{stage:<22}" + "".join(f" {counts[k]:>{w}}" for k, w in zip(CLASSES, widths))
            + f" {pipes['issue']:>10} {pipes['multiply slots']:>10} {pipes['multiply']:>10}"
            f" {pipes['alu']:>10}")
    if by_function:
        out("per function (all its calls of the hash, its callees apart):")
        for name in sorted(funcs):
            counts, pipes = collections.Counter(), collections.Counter()
            n = sum(calls.get(name, 0) for _, calls in STAGES)
            c, p = weighted_counts(funcs[name], LOOPS.get(name, []), taken_row(name, sm))
            out(f"  {name:<20}" + "".join(f" {c[k] * n:>{w}}" for k, w in zip(CLASSES, widths))
                + f" {p['issue'] * n:>10} {p['multiply slots'] * n:>10} {p['multiply'] * n:>10}"
                f" {p['alu'] * n:>10}")
    out(f"{'per hash':<22}" + "".join(f" {total[k]:>{w}}" for k, w in zip(CLASSES, widths))
        + f" {total_pipes['issue']:>10} {total_pipes['multiply slots']:>10}"
        f" {total_pipes['multiply']:>10} {total_pipes['alu']:>10}")
    issue = total_pipes["issue"] / ISSUE_LANES
    multiply = total_pipes["multiply"] / MULTIPLY_LANES
    alu = total_pipes["alu"] / ALU_LANES
    out(f"cycles per SM and hash: issue = instructions / {ISSUE_LANES}; multiply pipe = "
        f"slots / {MULTIPLY_LANES} (every IMAD form, IMAD.WIDE and IMAD.HI 2 slots); ALU = "
        f"IADD3 and the other integer ALU instructions / {ALU_LANES}")
    bound = max(issue, multiply, alu)
    out(f"machine code per hash (sm_{sm}, window 16): {total_pipes['issue'] / 1e6:.2f} M "
        f"instructions; multiply pipe {multiply / 1e3:.1f} K, ALU {alu / 1e3:.1f} K, issue "
        f"{issue / 1e3:.1f} K cycles per SM; bound {bound / 1e3:.1f} K cycles")
    return lines


def print_static(data, entry):
    print(f"static machine code of {entry} per function")
    print(f"{'function':<18}" + "".join(f" {h:>9}" for h in CLASS_HEADER) + "  loops calls")
    for f in functions_of(data, entry):
        c = static_counts(f)
        print(f"{f.name:<18}" + "".join(f" {c[k]:>9}" for k in CLASSES)
              + f"  {len(f.loops):>5} {len(f.calls):>5}")


# --- probes ---

STRICT = ("multiply", "carry", "alu", "slots")  # always checked, 0 when a probe names none


def probe_counts(data, entry):
    """Static class counts of an entry and its subroutines, with the multiply class's slots and
    the number of loops."""
    counts = collections.Counter()
    for f in functions_of(data, entry):
        counts["loops"] += len(f.loops)
        for _, lo, hi in f.code:
            if (c := classify(lo, hi, f.sm)) is not None:
                counts[c[0]] += 1
                if c[0] == "multiply":
                    counts["slots"] += c[1]
    return counts


def check_probes(folder, sources):
    """Each probe NAME.ptx in `sources` states the mix it was written to have in a line
    `// expect: key n, key n...` (keys: the classes, `slots` for the multiply class's slots,
    `loops`), or for one architecture in a line `// expect sm_N: ...`. Multiply, carry, ALU and
    slots must match, 0 where the line names none; moves, memory, control and loops only where it
    names them, since ptxas adds its own (the argument loads, the exit)."""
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
            if key not in CLASSES + ("slots", "loops"):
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
    parser.add_argument("--functions", action="store_true",
                        help="the report with a line per function")
    parser.add_argument("--out", help="also write the report to this file")
    parser.add_argument("--keep-going", action="store_true",
                        help="a fault is reported, not an error (for the build log)")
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
        lines = report(data, args.entry, args.functions)
    except Fault as e:
        lines = [f"machine_code_cost: {e}"]
        if not args.keep_going:
            print(lines[0], file=sys.stderr)
            return 1
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
