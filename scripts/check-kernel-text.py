#!/usr/bin/env python3
"""Fails where the GPU kernel text (src/backend/kernels/*.cl and *.h) lets the preprocessor
choose code that a build runs:
  - a preprocessor conditional inside a function body;
  - a conditional with an #elif or #else whose branches hold a whole function definition, or a
    function defined twice in one file (by two conditionals that exclude each other).
Which body a build runs is chosen where kyvhash.cl assembles the text (the files of the
arithmetic's form), by a condition the compiler folds, or by a variant's own name, never by a
second definition under the same name. The dialect header, kyv_dialect.h, is the one place for
the differences between compilers: its columns define the same names once a compiler, so only
the first rule holds there.

  check-kernel-text.py [--root DIR]   the tree to check (default: this script's tree)
"""
import argparse
import pathlib
import re
import sys

KERNELS = "src/backend/kernels"
DIALECT = "kyv_dialect.h"
DIRECTIVE = re.compile(r"^\s*#\s*(\w+)")
OPENS = {"if", "ifdef", "ifndef"}
BRANCHES = {"elif", "elifdef", "elifndef", "else"}
# Comments, string and character literals: their braces are not the code's.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)
# The name before the parameter list that ends a function's head.
HEAD = re.compile(r"(\w+)\s*\((?:[^()]|\([^()]*\))*\)\s*$", re.DOTALL)


def blank(match):
    # Keep the line breaks, so line numbers stay.
    return re.sub(r"[^\n]", " ", match.group(0))


def logical_lines(text):
    """(first line number, line) with a directive's continuation lines joined to it."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        number, line = i + 1, lines[i]
        if DIRECTIVE.match(line):
            while line.endswith("\\") and i + 1 < len(lines):
                i += 1
                line = line[:-1] + " " + lines[i]
        yield number, line
        i += 1


class Group:
    """One #if ... #endif: where it starts, and the functions each of its branches defines."""

    def __init__(self, number, line):
        self.number = number
        self.line = line
        self.branches = [[]]


def findings(path, dialect):
    text = NOT_CODE.sub(blank, path.read_text(encoding="utf-8"))
    depth = 0
    head = ""  # the code since the last statement or definition at file level
    groups = []
    defined = {}  # name -> the line of its first definition
    for number, line in logical_lines(text):
        directive = DIRECTIVE.match(line)
        if directive:
            kind = directive.group(1)
            if depth > 0 and (kind in OPENS or kind in BRANCHES):
                yield number, f"a preprocessor conditional inside a function body: {line.strip()}"
            if kind in OPENS:
                groups.append(Group(number, line.strip()))
            elif kind in BRANCHES and groups:
                groups[-1].branches.append([])
            elif kind == "endif" and groups:
                group = groups.pop()
                names = sorted({n for branch in group.branches for n in branch})
                if len(group.branches) > 1 and names and not dialect:
                    yield group.number, (f"a conditional chooses between whole definitions "
                                         f"({', '.join(names)}): {group.line}")
            head = ""
            continue
        for ch in line + "\n":
            if ch == "{":
                if depth == 0:
                    function = HEAD.search(head)
                    if function:
                        name = function.group(1)
                        for group in groups:
                            group.branches[-1].append(name)
                        if name in defined and not dialect:
                            yield number, (f"{name} defined a second time (first at line "
                                           f"{defined[name]})")
                        defined.setdefault(name, number)
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    head = ""
            elif ch == ";" and depth == 0:
                head = ""
            elif depth == 0:
                head += ch


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    root = parser.parse_args().root.resolve()
    folder = root / KERNELS
    files = sorted([*folder.glob("*.cl"), *folder.glob("*.h")])
    bad = sorted((path, number, what) for path in files
                 for number, what in findings(path, path.name == DIALECT))
    for path, number, what in bad:
        print(f"{path.relative_to(root)}:{number}: {what}")
    if bad:
        return 1
    print(f"check-kernel-text: in the {len(files)} kernel files no function body holds a "
          "preprocessor conditional and none chooses between whole definitions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
