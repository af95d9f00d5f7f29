#!/usr/bin/env python3
"""Writes a copy of the inlined kernel text with a branch planted in the curve products' pair
sums (`pair_sum`) that is never taken: lambda's top three words all zero. The machine-code count
must refuse the image built from it, since its rows of branches do not name the new one. The
product's own text carries no plant.

  plant_branch.py SOURCE OUT

The plant goes between the slope and the new x: the anchor is those lines exactly, and a text
where they do not stand exactly once inside `pair_sum` fails, so an edit of the kernel cannot
leave the planted module planting nothing.
"""

import os
import sys

START = "DEVICE_FN int pair_sum("
ANCHOR = ("    lambda = fmul_lazy(fsub(q.y, p.y), dinv);\n"
          "  }\n")
AFTER = "  const u256 x3 = fsub(fsub(fsq(lambda), p.x), q.x);\n"
PLANT = ("  if (KYV_UNLIKELY((lambda.v[1] | lambda.v[2] | lambda.v[3]) == 0)) {\n"
         "    lambda = fsq(lambda);\n"
         "  }\n")


def fail(message):
    print(f"plant_branch.py: {message}", file=sys.stderr)
    sys.exit(1)


def planted(text, source):
    if text.count(START) != 1:
        fail(f"{source}: `{START}` stands {text.count(START)} times, not once")
    anchor = ANCHOR + AFTER
    found = text.count(anchor)
    if found != 1:
        fail(f"{source}: the lines to plant the branch between stand {found} times, not once:\n"
             f"{anchor}the plant in tests/cuda/plant_branch.py must follow the kernel's pair_sum")
    at = text.index(anchor)
    body = text.index(START)
    end = text.find("\n}\n", body)
    if not body < at < end:
        fail(f"{source}: the lines to plant the branch between stand outside pair_sum")
    at += len(ANCHOR)
    return text[:at] + PLANT + text[at:]


def main():
    if len(sys.argv) != 3:
        fail("usage: plant_branch.py SOURCE OUT")
    source, out = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        text = planted(f.read(), source)
    temp = out + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temp, out)


if __name__ == "__main__":
    main()
