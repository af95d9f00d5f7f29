#!/usr/bin/env python3
"""Prints, one a line, the build targets that the tests carrying a label need: each test that is
named after a target of the build tree (the GoogleTest programs are) gives that target; if any
such test is not, prints "all"."""
import json
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        print("usage: label-targets.py BUILD_DIR LABEL", file=sys.stderr)
        return 2
    build, label = sys.argv[1:]
    listing = subprocess.run(["ctest", "--test-dir", build, "-N", "-L", label,
                              "--show-only=json-v1"], check=True, capture_output=True, text=True)
    tests = [t["name"] for t in json.loads(listing.stdout).get("tests", [])]
    targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True,
                             capture_output=True, text=True).stdout
    known = {line.split(":")[0] for line in targets.splitlines()}
    if not tests or any(name not in known for name in tests):
        print("all")
        return 0
    for name in sorted(set(tests)):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
