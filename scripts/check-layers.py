#!/usr/bin/env python3
"""Checks the includes and link lists of the tree against the layer table (layers.txt).

A file may include files of its own folder and of folders in lower layers, in "..." and <...>
form alike (a <...> name that is no file of the tree, a system header, is left aside). An
include of a higher layer, or of another folder in the same layer, fails; so does a library
of the CMake files that links one (target_link_libraries, and the LINKS of kyv_module), a loop
between folders, a source folder that the table does not name, and a layer table in README.md
that differs from layers.txt. Any include of any source file of the tree (bench/ and tests/
too) that climbs with a ".." step fails as well: the compiler resolves a quoted one from the
including file's own folder, past the include views, so only this check can refuse it. Prints
one line a finding and exits 1 when there is any (with --warn it prints them and exits 0).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

# Where the includes are read, and the include roots a quoted name is looked up in after the
# including file's own folder, in the order the builds pass them.
SCANNED = ("src", "gui/src", "kyvhash")
# Where an include may not climb with "..": every folder of the tree that holds sources.
CLIMB_SCANNED = ("bench", "gui", "kyvhash", "src", "tests")
INCLUDE_ROOTS = ("src", "gui/src", "kyvhash/include", "kyvhash/src")
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".cl", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"\n]+)"|<([^>\n]+)>)')
MAX_TABLE_BYTES = 64 * 1024
MAX_CMAKE_BYTES = 1024 * 1024

# The libraries of the CMake files and the folders whose code they hold: kyv_<folder> is the
# module of src/<folder> (kyv_module), and these are the others.
LIBRARY_FOLDERS = {
    "kyvhash": "kyvhash/src",
    "kyvhash_internal": "kyvhash/src",
    "kyvhash_shared": "kyvhash/src",
    "kyv_kernel_source": "src/backend",
    "kyv_cuda_modules": "src/backend",
    "kyv_gui_core": "gui/src/core",
    "kyv_gui_app": "gui/src/app",
}
LINK_CALL = re.compile(r"\b(kyv_module|target_link_libraries)\s*\(")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE",
                 "LINK_INTERFACE_LIBRARIES", "LINKS"}

# The README's copy of the table, top to bottom, under this header row.
README = "README.md"
README_HEADER = re.compile(r"^\|\s*layer\s*\|\s*folders\s*\|\s*$")


class TableError(Exception):
    pass


@dataclass(frozen=True)
class Finding:
    text: str


def read_table(path: Path) -> list[tuple[str, list[str]]]:
    """The layers, bottom to top, as (name, folders)."""
    if not path.is_file():
        raise TableError(f"{path}: no layer table")
    raw = path.read_bytes()
    if len(raw) > MAX_TABLE_BYTES:
        raise TableError(f"{path}: larger than {MAX_TABLE_BYTES} bytes")
    layers: list[tuple[str, list[str]]] = []
    seen: dict[str, int] = {}
    for number, line in enumerate(raw.decode("utf-8", "replace").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, colon, rest = line.partition(":")
        folders = rest.split()
        if not colon or not name.strip() or not folders:
            raise TableError(f"{path}:{number}: expected 'layer: folder ...'")
        for folder in folders:
            folder = folder.strip("/")
            if folder in seen:
                raise TableError(f"{path}:{number}: {folder} is already named on line "
                                 f"{seen[folder]}")
            seen[folder] = number
        layers.append((name.strip(), [f.strip("/") for f in folders]))
    if not layers:
        raise TableError(f"{path}: names no layer")
    return layers


def folder_of(relative: str, folders: list[str]) -> str | None:
    """The deepest named folder holding the file (a path relative to the root)."""
    best = None
    for folder in folders:
        if relative.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(root: Path, includer: Path, name: str, angled: bool) -> Path | None:
    own = () if angled else (includer.parent,)
    for base in (*own, *(root / r for r in INCLUDE_ROOTS)):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None  # a generated, system or outside file: it cannot climb


def without_comments(text: str) -> str:
    """The CMake text with each comment blanked out, lines kept."""
    out, quoted, comment = [], False, False
    for char in text:
        if char == "\n":
            comment = False
        elif comment:
            char = " "
        elif char == '"':
            quoted = not quoted
        elif char == "#" and not quoted:
            comment, char = True, " "
        out.append(char)
    return "".join(out)


def cmake_calls(text: str):
    """The kyv_module and target_link_libraries calls of a CMake file, comments left out, as
    (name, [(argument, line)])."""
    text = without_comments(text)
    for match in LINK_CALL.finditer(text):
        arguments: list[tuple[str, int]] = []
        line = text.count("\n", 0, match.end()) + 1
        token, depth, quoted, at = "", 1, False, match.end()
        while at < len(text) and depth:
            char = text[at]
            at += 1
            if quoted:
                quoted = char != '"'
                token += char if quoted else ""
                line += char == "\n"
                continue
            if char == '"':
                quoted = True
            elif char == "(":
                depth += 1
                token += char
            elif char == ")":
                depth -= 1
                token += char if depth else ""
            elif char.isspace():
                if token:
                    arguments.append((token, line))
                token = ""
            else:
                token += char
            line += char == "\n"
        if token:
            arguments.append((token, line))
        yield match.group(1), arguments


def library_links(root: Path, folders: list[str]):
    """Each link of a library of ours to another, as (cmake file, line, library, its folder,
    linked library, its folder)."""
    for scanned in SCANNED:
        for path in sorted((root / scanned).rglob("CMakeLists.txt")):
            raw = path.read_bytes()[:MAX_CMAKE_BYTES].decode("utf-8", "replace")
            here = path.parent.relative_to(root).as_posix()

            def folder_of_library(name: str) -> str | None:
                if name in LIBRARY_FOLDERS:
                    return LIBRARY_FOLDERS[name]
                if name.startswith("kyv_") and f"src/{name[4:]}" in folders:
                    return f"src/{name[4:]}"
                return None

            for call, arguments in cmake_calls(raw):
                if not arguments:
                    continue
                first = arguments[0][0]
                if call == "kyv_module":
                    library, owner = f"kyv_{first}", f"{here}/{first}"
                    after_links, linked = False, []
                    for argument, line in arguments[1:]:
                        if argument in ("LINKS", "EXCLUDE"):
                            after_links = argument == "LINKS"
                        elif after_links:
                            linked.append((argument, line))
                else:
                    library, owner = first, folder_of_library(first)
                    linked = [a for a in arguments[1:] if a[0] not in LINK_KEYWORDS]
                if owner not in folders:
                    continue
                for name, line in linked:
                    other = folder_of_library(name)
                    if other is not None:
                        yield path.relative_to(root).as_posix(), line, library, owner, name, other


def readme_findings(root: Path, layers: list[tuple[str, list[str]]], table: str) -> list[Finding]:
    """The README's table against layers.txt: a row a layer, top to bottom, its name (a space
    may stand for a hyphen), its folders in backticks (a note in brackets aside)."""
    path = root / README
    if not path.is_file():
        return []
    lines = path.read_bytes()[:MAX_CMAKE_BYTES].decode("utf-8", "replace").splitlines()
    start = next((i for i, line in enumerate(lines) if README_HEADER.match(line)), None)
    if start is None:
        return [Finding(f"{README}: no layer table (a '| layer | folders |' header row)")]
    rows: list[tuple[int, str, list[str]]] = []
    for number, line in enumerate(lines[start + 1:], start + 2):
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 2 or set(cells[0]) <= set("-: "):
            continue
        rows.append((number, cells[0].replace("-", " "), re.findall(r"`([^`]+)`", re.sub(r"\(.*?\)", "", cells[1]))))
    wanted = [(name.replace("-", " "), folders) for name, folders in reversed(layers)]
    findings = []
    written = {name: (number, folders) for number, name, folders in rows}
    for name, folders in wanted:
        if name not in written:
            findings.append(Finding(f"{README}: the layer table has no row for {name} "
                                    f"({' '.join(folders)} in {table})"))
        elif written[name][1] != folders:
            findings.append(Finding(f"{README}:{written[name][0]}: the row for {name} names "
                                    f"{' '.join(written[name][1])}, {table} "
                                    f"{' '.join(folders)}"))
    names = [name for name, _ in wanted]
    for number, name, _ in rows:
        if name not in names:
            findings.append(Finding(f"{README}:{number}: the layer table's row {name} is no "
                                    f"layer of {table}"))
    if not findings and [name for _, name, _ in rows] != names:
        findings.append(Finding(f"{README}:{start + 1}: the layer table's rows are not in the "
                                f"order of {table} (top to bottom: {', '.join(names)})"))
    return findings


def loops(edges: dict[str, set[str]]) -> list[list[str]]:
    """The groups of folders that reach each other (Tarjan's strongly connected components)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(groups)


def climbing_includes(root: Path) -> list[Finding]:
    """Every include whose name takes a ".." step, in any source file of CLIMB_SCANNED."""
    findings = []
    for scanned in CLIMB_SCANNED:
        paths = []
        for folder, subfolders, files in os.walk(root / scanned):
            # Installed packages (the page tests' node_modules) and hidden folders are not ours.
            subfolders[:] = [d for d in subfolders if d != "node_modules" and not d.startswith(".")]
            paths.extend(Path(folder) / name for name in files)
        for path in sorted(paths):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            with path.open("rb") as stream:
                for number, raw in enumerate(stream, 1):
                    match = INCLUDE.match(raw.decode("utf-8", "replace"))
                    if not match:
                        continue
                    name = match.group(1) if match.group(2) is None else match.group(2)
                    if ".." in re.split(r"[/\\]", name):
                        shown = f'"{name}"' if match.group(2) is None else f"<{name}>"
                        findings.append(Finding(
                            f"{path.relative_to(root).as_posix()}:{number}: #include {shown} "
                            'climbs with "..": name it from an include root'))
    return findings


def check(root: Path, table: Path) -> list[Finding]:
    layers = read_table(table)
    layer_of = {folder: i for i, (_, folders) in enumerate(layers) for folder in folders}
    names = [name for name, _ in layers]
    folders = list(layer_of)
    findings: list[Finding] = []

    for folder in folders:
        if not (root / folder).is_dir():
            findings.append(Finding(f"{table.name}: {folder} is not a folder of the tree"))

    sources: list[Path] = []
    unnamed: set[str] = set()
    for scanned in SCANNED:
        for path in sorted((root / scanned).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            if folder_of(relative, folders) is None:
                unnamed.add(path.parent.relative_to(root).as_posix())
            else:
                sources.append(path)
    for folder in sorted(unnamed):
        findings.append(Finding(f"{folder}: a source folder that {table.name} does not name"))

    edges: dict[str, set[str]] = {}

    def step(own: str, other: str) -> str | None:
        """Records that `own` uses `other`; says how that breaks the order, if it does."""
        edges.setdefault(own, set()).add(other)
        mine, theirs = layer_of[own], layer_of[other]
        if theirs > mine:
            return f"climbs from {names[mine]} to {names[theirs]}"
        if theirs == mine:
            return f"reaches across {names[mine]} to {other}"
        return None

    resolved_root = root.resolve()
    for path in sources:
        relative = path.relative_to(root).as_posix()
        own = folder_of(relative, folders)
        with path.open("rb") as stream:
            for number, raw in enumerate(stream, 1):
                match = INCLUDE.match(raw.decode("utf-8", "replace"))
                if not match:
                    continue
                angled = match.group(1) is None
                name = match.group(2) if angled else match.group(1)
                target = resolve(root, path, name, angled)
                if target is None or not target.is_relative_to(resolved_root):
                    continue
                other = folder_of(target.relative_to(resolved_root).as_posix(), folders)
                if other is None or other == own or (how := step(own, other)) is None:
                    continue
                shown = f"<{name}>" if angled else f'"{name}"'
                findings.append(Finding(f"{relative}:{number}: #include {shown} {how}"))

    for cmake, number, library, own, linked, other in library_links(root, folders):
        if other == own or (how := step(own, other)) is None:
            continue
        findings.append(Finding(f"{cmake}:{number}: {library} links {linked}, which {how}"))

    findings.extend(climbing_includes(root))
    findings.extend(readme_findings(root, layers, table.name))
    for group in loops(edges):
        findings.append(Finding("folder loop: " + " <-> ".join(group)))
    return findings


def main() -> int:
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=here,
                        help="the tree to check (default: this script's tree)")
    parser.add_argument("--table", type=Path,
                        help="the layer table (default: layers.txt at the root)")
    parser.add_argument("--warn", action="store_true",
                        help="print the findings but exit 0")
    args = parser.parse_args()
    table = args.table or args.root / "layers.txt"
    try:
        findings = check(args.root, table)
    except TableError as error:
        print(f"check-layers: {error}", file=sys.stderr)
        return 2
    for finding in findings:
        print(finding.text)
    if findings:
        print(f"check-layers: {len(findings)} finding(s) against {table.name}", file=sys.stderr)
        return 0 if args.warn else 1
    print(f"check-layers: every include keeps to {table.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
