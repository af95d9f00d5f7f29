#!/usr/bin/env python3
"""Fails when a function body of the GPU kernel text (src/backend/kernels/*.cl) holds a
preprocessor conditional: which body a build runs is chosen where kyvhash.cl assembles the text
(the files of the arithmetic's form) or by a condition the compiler folds, never inside a body.
The dialect header, kyv_dialect.h, is the one place for the differences between compilers."""
import pathlib
import re
import sys

CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef|else)\b")
# Comments, string and character literals: their braces are not the code's.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)


def blank(match):
    # Keep the line breaks, so line numbers stay.
    return re.sub(r"[^\n]", " ", match.group(0))


def findings(path):
    text = NOT_CODE.sub(blank, path.read_text(encoding="utf-8"))
    depth = 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            if depth > 0 and CONDITIONAL.match(line):
                yield number, line.strip()
            continue
        depth += line.count("{") - line.count("}")


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = sorted((root / "src/backend/kernels").glob("*.cl"))
    bad = [(path, number, line) for path in files for number, line in findings(path)]
    for path, number, line in bad:
        print(f"{path.relative_to(root)}:{number}: a preprocessor conditional inside a function "
              f"body: {line}")
    if bad:
        return 1
    print(f"check-kernel-text: no function body of the {len(files)} kernel files holds a "
          "preprocessor conditional")
    return 0


if __name__ == "__main__":
    sys.exit(main())
