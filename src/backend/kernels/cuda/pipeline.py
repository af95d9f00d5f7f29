#!/usr/bin/env python3
"""Builds the CUDA modules the miner carries: PTX text from the kernel source (clang), machine
code from the PTX (ptxas, compressed as raw deflate), and the C++ source that embeds them.

Every product is kept in a cache outside the build trees, named by a hash of everything that
goes into it (the preprocessed source, the compiler's version, the options), so the release,
sanitizer and Windows trees and later runs on the same machine compile each module once.

  pipeline.py ptx      compile one module to PTX
  pipeline.py sass     assemble one PTX module for one architecture
  pipeline.py generate write the embedding source and print what it carries
  pipeline.py gates    check the modules' headers, entry points and resource use
  pipeline.py counts   print a PTX module's arithmetic per function (static counts)
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zlib

# Changing how a product is made changes every key.
PIPELINE_VERSION = "1"

PTX_HEADER = (".version 8.0", ".target sm_52", ".address_size 64")


def fail(message):
    print(f"cuda modules: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, **kwargs)
    if result.returncode != 0:
        output = result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")
        fail(f"{command[0]} failed ({result.returncode}):\n{output[:8000]}")
    return result


def tool_version(tool):
    return run([tool, "--version"]).stdout


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        h.update(len(data).to_bytes(8, "little"))
        h.update(data)
    return h.hexdigest()


def write_atomically(path, data):
    """Writes beside the target and renames, so a reader (another build tree) never sees half."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_if_changed(path, data):
    """Keeps the output's time stamp when nothing changed, so nothing downstream rebuilds."""
    if os.path.exists(path) and read(path) == data:
        return
    write_atomically(path, data)


def write_meta(path, name, seconds, cached, key):
    write_if_changed(path, json.dumps(
        {"name": name, "seconds": round(seconds, 3), "cached": cached, "key": key}).encode())


# The device code needs nothing of a CUDA installation: the prelude stands in for the headers,
# and no installed toolkit may change the output.
CLANG_OPTIONS = ["-x", "cuda", "--cuda-device-only", "--cuda-gpu-arch=sm_52",
                 "--cuda-path=" + os.devnull, "-nocudainc", "-nocudalib",
                 "-Xclang", "-target-feature", "-Xclang", "+ptx80",
                 "-std=c++17", "-O3", "-Wall", "-Werror", "-Wno-unknown-cuda-version",
                 # A module uses only part of the shared text (the row builder little of it).
                 "-Wno-unused-function"]


def clang_args(args):
    return CLANG_OPTIONS + ["-include", args.prelude] + [f"-I{d}" for d in args.include] \
        + [f"-D{d}" for d in args.define]


def cmd_ptx(args):
    start = time.monotonic()
    base = [args.clang] + clang_args(args)
    # The key is the preprocessed text: it holds every included file and every definition.
    preprocessed = run(base + ["-E", "-P", args.source]).stdout
    # Paths stay out of the key (each tree has its own), so another tree finds the same module.
    key = digest(PIPELINE_VERSION, "ptx", tool_version(args.clang), " ".join(CLANG_OPTIONS),
                 " ".join(args.define), preprocessed)
    cached_path = os.path.join(args.cache, "ptx", key + ".ptx")
    cached = os.path.exists(cached_path)
    if cached:
        text = read(cached_path)
    else:
        with tempfile.TemporaryDirectory() as temp:
            out = os.path.join(temp, "module.ptx")
            run(base + ["-S", "-o", out, args.source])
            text = read(out)
        check_header(args.name, text)
        write_atomically(cached_path, text)
    write_if_changed(args.out, text)
    seconds = time.monotonic() - start
    write_meta(args.out + ".json", args.name, seconds, cached, key)
    counted = ""
    if args.counts:
        lines = counts_lines(args.name, count_ptx(text.decode(errors="replace")))
        write_if_changed(args.counts, ("\n".join(lines) + "\n").encode())
        counted = f"; static counts in {args.counts}"
    print(f"[cuda] {args.name}: PTX {'from the cache' if cached else 'compiled'} "
          f"in {seconds:.1f} s ({len(text):,} bytes){counted}")


def cmd_sass(args):
    start = time.monotonic()
    ptx = read(args.ptx)
    options = ["-O3", "-v", f"--gpu-name=sm_{args.sm}"]
    key = digest(PIPELINE_VERSION, "sass", tool_version(args.ptxas), " ".join(options), ptx)
    cached_image = os.path.join(args.cache, "sass", key + ".deflate")
    cached_log = os.path.join(args.cache, "sass", key + ".log")
    cached = os.path.exists(cached_image) and os.path.exists(cached_log)
    if cached:
        image, log = read(cached_image), read(cached_log)
    else:
        with tempfile.TemporaryDirectory() as temp:
            out = os.path.join(temp, "module.cubin")
            result = run([args.ptxas] + options + ["-o", out, args.ptx])
            elf = read(out)
        check_elf(f"{args.name} sm_{args.sm}", elf)
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        image = compressor.compress(elf) + compressor.flush()
        log = result.stdout + result.stderr
        write_atomically(cached_log, log)
        write_atomically(cached_image, image)
    write_if_changed(args.out, image)
    write_if_changed(args.out + ".log", log)
    seconds = time.monotonic() - start
    write_meta(args.out + ".json", f"{args.name} sm_{args.sm}", seconds, cached, key)
    print(f"[cuda] {args.name} sm_{args.sm}: machine code "
          f"{'from the cache' if cached else 'assembled'} in {seconds:.1f} s "
          f"({len(image):,} bytes compressed)")


def check_header(name, text):
    lines = [line.strip() for line in text.decode(errors="replace").splitlines()]
    for wanted in PTX_HEADER:
        if wanted not in lines:
            fail(f"{name}: the PTX text lacks the line '{wanted}'")


def check_elf(name, elf):
    # 64-bit ELF, machine 190 (CUDA).
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or int.from_bytes(elf[18:20], "little") != 190:
        fail(f"{name}: ptxas did not write a 64-bit CUDA ELF file")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cmd_generate(args):
    """Writes one C++ source: the files go in by the assembler's .incbin, which keeps tens of
    megabytes out of the C++ compiler; the tables point at them with their lengths."""
    section = '.section .rdata,"dr"' if args.windows else '.section .rodata'
    blobs = []  # (symbol, path, size, C type)

    def blob(path, c_type):
        symbol = f"kyv_cuda_blob_{len(blobs)}"
        blobs.append((symbol, os.path.abspath(path), os.path.getsize(path), c_type))
        return symbol, os.path.getsize(path)

    ptx_rows = []
    for item in args.ptx:
        code, stem, path = item.split("=", 2)
        ptx_rows.append((int(code), stem, *blob(path, "char")))
    build_symbol, build_size = blob(args.build_ptx, "char")
    sass_rows = []
    frame_rows = []  # (stem, sm, entry, stack frame bytes), from each image's ptxas log
    for item in args.sass:
        name, sm, path = item.split("=", 2)
        sass_rows.append((name, int(sm), *blob(path, "std::uint8_t")))
        log = parse_ptxas_log(read(path + ".log").decode(errors="replace"))
        if not log:
            fail(f"{name} sm_{sm}: no entry points in the ptxas log {path}.log")
        for entry, info in sorted(log.items()):
            frame_rows.append((name, int(sm), entry, info["stack"]))

    out = ["// Generated by src/backend/kernels/cuda/pipeline.py: the CUDA modules this build",
           "// carries. Do not edit.",
           '#include "backend/cuda/modules.hpp"', "", "// clang-format off", "asm("]
    out.append("    " + c_string(section)[:-1] + '\\n"')
    for symbol, path, _, _ in blobs:
        out.append(f'    ".balign 16\\n{symbol}:\\n.incbin \\"{c_string(path)[1:-1]}\\"\\n"')
    out.append('    ".text\\n");')
    out.append("")
    out.append('extern "C" {')
    for symbol, _, _, c_type in blobs:
        out.append(f"extern const {c_type} {symbol}[];")
    out.append("}")
    out += ["", "namespace backend::cuda {", "namespace {", ""]
    out.append("const PtxModule ptx_rows[] = {")
    for code, stem, symbol, size in ptx_rows:
        out.append(f"    {{{code}, {c_string(stem)}, {{{symbol}, {size}}}}},")
    out.append("};")
    if sass_rows:
        out.append("const SassModule sass_rows[] = {")
        for name, sm, symbol, size in sass_rows:
            out.append(f"    {{{c_string(name)}, {sm}, {{{symbol}, {size}}}}},")
        out.append("};")
    if frame_rows:
        out.append("const LocalFrame frame_rows[] = {")
        for name, sm, entry, stack in frame_rows:
            out.append(f"    {{{c_string(name)}, {sm}, {c_string(entry)}, {stack}}},")
        out.append("};")
    out += ["", "}  // namespace", ""]
    out.append("const std::span<const PtxModule> PTX_TABLE{ptx_rows};")
    out.append(f"const std::string_view BUILD_PTX{{{build_symbol}, {build_size}}};")
    out.append("const std::span<const SassModule> SASS_TABLE"
               + ("{sass_rows};" if sass_rows else "{};"))
    out.append("const std::span<const LocalFrame> FRAME_TABLE"
               + ("{frame_rows};" if frame_rows else "{};"))
    out += ["", "}  // namespace backend::cuda", "// clang-format on", ""]
    write_if_changed(args.out, "\n".join(out).encode())

    # What went into this build, and what it cost: each step's own time, cold or from the cache.
    steps = []
    for path in args.meta:
        with open(path) as f:
            steps.append(json.load(f))
    compiled = [s for s in steps if not s["cached"]]
    total = sum(size for _, _, size, _ in blobs)
    print(f"[cuda] embedded {len(ptx_rows) + 1} PTX modules and {len(sass_rows)} machine-code "
          f"images, {total / 1e6:.1f} MB; {len(compiled)} of {len(steps)} steps compiled "
          f"({sum(s['seconds'] for s in compiled):.0f} s of compiler time), "
          f"{len(steps) - len(compiled)} from the cache ({args.cache})")


# --- static counts ---

# The kinds of instruction a change to the arithmetic moves, in the order they are printed.
COUNT_KINDS = ("mul.lo", "mul.hi", "mul.wide", "mul64", "mad", "mad.cc", "carry", "loads",
               "loads.nc", "other")
COUNT_HEADER = ("mul.lo", "mul.hi", "mul.wide", "mul 64-bit", "mad", "mad carry", "add carry",
                "ld global", "ld nc", "other int")
FUNCTION_START = re.compile(r"^(?:\.visible\s+|\.weak\s+)*\.(?:entry|func)\b.*?([A-Za-z_$][\w$]*)\s*(?:\(|$)")
# Integer and logic operations besides those above; moves and conversions are left out, since
# the machine code mostly renames them away.
OTHER_INT = {"add", "sub", "and", "or", "xor", "not", "cnot", "shl", "shr", "shf", "setp", "selp",
             "slct", "neg", "abs", "min", "max", "prmt", "bfe", "bfi", "popc", "clz", "brev",
             "lop3", "mul24", "mad24", "sad"}
FLOAT_TYPES = ("f16", "f32", "f64", "bf16", "f16x2")


def readable(name):
    """The source name inside an Itanium-mangled internal name (_ZL8inv_secp4u256 -> inv_secp)."""
    if m := re.match(r"_ZL?(\d+)", name):
        length = int(m.group(1))
        return name[m.end():m.end() + length]
    return name


def classify(instruction):
    """The kind of one PTX instruction (predicate and operands included), or None."""
    words = instruction.split()
    if words and words[0].startswith("@"):
        words = words[1:]
    if not words:
        return None
    parts = words[0].split(".")
    op, mods = parts[0], parts[1:]
    if any(t in mods for t in FLOAT_TYPES):
        return None
    wide64 = any(t in mods for t in ("u64", "s64"))
    if op == "mul":
        if "wide" in mods:
            return "mul.wide"
        if wide64:
            return "mul64"
        return "mul.hi" if "hi" in mods else "mul.lo"
    if op in ("mad", "madc"):
        return "mad.cc" if op == "madc" or "cc" in mods else "mad"
    if op in ("addc", "subc") or (op in ("add", "sub") and "cc" in mods):
        return "carry"
    if op == "ld":
        # Global or generic loads: the tables are read through one or the other (private arrays
        # live in .local, arguments in .param); those through the read-only data cache apart.
        if "nc" in mods:
            return "loads.nc"
        return "loads" if not mods or mods[0] in ("global", "u8", "u16", "u32", "u64", "b8",
                                                  "b16", "b32", "b64", "s8", "s16", "s32",
                                                  "s64", "v2", "v4", "nc") else None
    if op in OTHER_INT:
        return "other"
    return None


def count_ptx(text):
    """Static counts of COUNT_KINDS per function body, in the order the module defines them."""
    result = {}
    pending = None
    current = None
    for line in text.splitlines():
        if current is None:
            if m := FUNCTION_START.match(line):
                pending = m.group(1)
            elif pending and line.strip() == ";":
                pending = None  # a declaration only
            elif pending and line == "{":
                current = dict.fromkeys(COUNT_KINDS, 0)
                result[readable(pending)] = current
                pending = None
            continue
        if line == "}":
            current = None
            continue
        code = line.split("//", 1)[0]
        for piece in code.replace("{", ";").replace("}", ";").split(";"):
            if (kind := classify(piece.strip())) is not None:
                current[kind] += 1
    return result


def counts_lines(name, counts):
    widths = [max(len(h), 7) for h in COUNT_HEADER]
    first = max([len("function")] + [len(f) for f in counts])
    lines = [f"[cuda] {name}: static PTX counts per function",
             "  " + "function".ljust(first) + "".join(
                 " " + h.rjust(w) for h, w in zip(COUNT_HEADER, widths))]
    for function, kinds in counts.items():
        if any(kinds.values()):
            lines.append("  " + function.ljust(first) + "".join(
                " " + str(kinds[k]).rjust(w) for k, w in zip(COUNT_KINDS, widths)))
    return lines


def cmd_counts(args):
    print("\n".join(counts_lines(args.name or os.path.basename(args.ptx), count_ptx(
        read(args.ptx).decode(errors="replace")))))


# --- gates ---

ENTRY = re.compile(r"^\s*(?:\.visible\s+|\.weak\s+)?\.entry\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(",
                   re.MULTILINE)
FUNCTION_INFO = re.compile(r"Compiling entry function '([^']+)' for 'sm_(\d+)'")
PROPERTIES = re.compile(r"Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
REGISTERS = re.compile(r"Used (\d+) registers")


def parse_ptxas_log(text):
    """Per entry point: registers, stack frame and spill stores, from `ptxas -v`."""
    result = {}
    current = None
    for line in text.splitlines():
        if m := FUNCTION_INFO.search(line):
            current = m.group(1)
            result[current] = {}
        elif m := PROPERTIES.search(line):
            # Out-of-line device functions report their own frames; only the entries count here.
            if m.group(1) != current:
                current = None
        elif current and (m := FRAME.search(line)):
            result[current].update(stack=int(m.group(1)), spill_stores=int(m.group(2)))
        elif current and (m := REGISTERS.search(line)):
            result[current]["registers"] = int(m.group(1))
    return result


def check_modules(manifest):
    """Checks every module of a manifest against the rules the loaders and the launch bounds rely
    on: returns the faults and a line of figures per machine-code image."""
    faults = []
    figures = []
    for module in manifest["modules"]:
        name = module["name"]
        text = read(module["ptx"]).decode(errors="replace")
        lines = [line.strip() for line in text.splitlines()]
        for wanted in PTX_HEADER:
            if wanted not in lines:
                faults.append(f"{name}: no line '{wanted}'")
        entries = sorted(ENTRY.findall(text))
        if entries != sorted(module["entries"]):
            faults.append(f"{name}: entry points {entries}, expected {sorted(module['entries'])}")
        # The row builder keeps the registers it had: its own module takes the split products,
        # the signed-digit modules' twin the wide ones, so each kind has its own ceilings.
        ceilings = manifest["builder_registers"].get(module["kind"], {})
        for image in module["sass"]:
            sm = image["sm"]
            log = parse_ptxas_log(read(image["log"]).decode(errors="replace"))
            if sorted(log) != entries:
                faults.append(f"{name} sm_{sm}: ptxas reports {sorted(log)}")
                continue
            for entry, info in log.items():
                where = f"{name} sm_{sm} {entry}"
                if entry in manifest["bounded"] and info["registers"] > manifest["max_registers"]:
                    faults.append(f"{where}: {info['registers']} registers, the launch bounds "
                                  f"allow {manifest['max_registers']}")
                # The spill-free claim is the hash kernel's (its launch bounds were tuned for
                # it); the signed-digit family keeps 64 points a work item and may spill a word.
                if entry == "kyvhash_scan" and sm == manifest["no_spill_sm"] \
                        and module["kind"] == "hash" and info["spill_stores"]:
                    faults.append(f"{where}: {info['spill_stores']} bytes of spill stores")
                if entry != "kyvhash_build_row":
                    continue
                if info["stack"] > manifest["max_builder_stack"]:
                    faults.append(f"{where}: a stack frame of {info['stack']} bytes, above "
                                  f"{manifest['max_builder_stack']}")
                if info["spill_stores"]:
                    faults.append(f"{where}: {info['spill_stores']} bytes of spill stores")
                ceiling = ceilings.get(str(sm))
                if ceiling is not None and info["registers"] > ceiling:
                    faults.append(f"{where}: {info['registers']} registers, above {ceiling}")
            figures.append(f"{name} sm_{sm}: " + ", ".join(
                f"{e} {i['registers']} registers, {i['stack']} B stack, "
                f"{i['spill_stores']} B spilled" for e, i in sorted(log.items())))
    return faults, figures


def cmd_gates(args):
    with open(args.manifest) as f:
        manifest = json.load(f)
    faults, figures = check_modules(manifest)
    for line in figures:
        print(line)
    for fault in faults:
        print("FAULT: " + fault)
    sys.exit(1 if faults else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    ptx = sub.add_parser("ptx")
    ptx.add_argument("--name", required=True)
    ptx.add_argument("--clang", required=True)
    ptx.add_argument("--prelude", required=True)
    ptx.add_argument("--source", required=True)
    ptx.add_argument("--include", action="append", default=[])
    ptx.add_argument("--define", action="append", default=[])
    ptx.add_argument("--cache", required=True)
    ptx.add_argument("--out", required=True)
    ptx.add_argument("--counts", metavar="FILE", help="write the static counts to this file")

    sass = sub.add_parser("sass")
    sass.add_argument("--name", required=True)
    sass.add_argument("--ptxas", required=True)
    sass.add_argument("--ptx", required=True)
    sass.add_argument("--sm", required=True, type=int)
    sass.add_argument("--cache", required=True)
    sass.add_argument("--out", required=True)

    generate = sub.add_parser("generate")
    generate.add_argument("--out", required=True)
    generate.add_argument("--ptx", action="append", default=[], help="code=stem=path")
    generate.add_argument("--build-ptx", required=True)
    generate.add_argument("--sass", action="append", default=[], help="stem=sm=path")
    generate.add_argument("--meta", action="append", default=[])
    generate.add_argument("--cache", required=True)
    generate.add_argument("--windows", action="store_true")

    gates = sub.add_parser("gates")
    gates.add_argument("--manifest", required=True)

    counts = sub.add_parser("counts")
    counts.add_argument("--ptx", required=True)
    counts.add_argument("--name")

    args = parser.parse_args()
    {"ptx": cmd_ptx, "sass": cmd_sass, "generate": cmd_generate, "gates": cmd_gates,
     "counts": cmd_counts}[
        args.command](args)


if __name__ == "__main__":
    main()
