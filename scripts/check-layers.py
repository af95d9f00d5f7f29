#!/usr/bin/env python3
"""Checks the #include "..." lines of the tree against the layer table (layers.txt).

A file may include files of its own folder and of folders in lower layers. An include of a
higher layer, or of another folder in the same layer, fails; so does a loop between folders
and a source folder that the table does not name. Prints one line a finding and exits 1 when
there is any (with --warn it prints them and exits 0).
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

# Where the includes are read, and the include roots a quoted name is looked up in after the
# including file's own folder, in the order the builds pass them.
SCANNED = ("src", "gui/src", "kyvhash")
INCLUDE_ROOTS = ("src", "gui/src", "kyvhash/include", "kyvhash/src")
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".cl", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"\n]+)"')
MAX_TABLE_BYTES = 64 * 1024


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


def resolve(root: Path, includer: Path, name: str) -> Path | None:
    for base in (includer.parent, *(root / r for r in INCLUDE_ROOTS)):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None  # a generated or outside file: it cannot climb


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
    resolved_root = root.resolve()
    for path in sources:
        relative = path.relative_to(root).as_posix()
        own = folder_of(relative, folders)
        with path.open("rb") as stream:
            for number, raw in enumerate(stream, 1):
                match = INCLUDE.match(raw.decode("utf-8", "replace"))
                if not match:
                    continue
                target = resolve(root, path, match.group(1))
                if target is None or not target.is_relative_to(resolved_root):
                    continue
                other = folder_of(target.relative_to(resolved_root).as_posix(), folders)
                if other is None or other == own:
                    continue
                edges.setdefault(own, set()).add(other)
                mine, theirs = layer_of[own], layer_of[other]
                if theirs > mine:
                    how = f"climbs from {names[mine]} to {names[theirs]}"
                elif theirs == mine:
                    how = f"reaches across {names[mine]} to {other}"
                else:
                    continue
                findings.append(Finding(f"{relative}:{number}: #include \"{match.group(1)}\" {how}"))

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
