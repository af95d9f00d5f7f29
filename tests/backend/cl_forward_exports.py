#!/usr/bin/env python3
"""The forwarding libOpenCL.so.1 exports every core entry point of the system's ICD loader.

Wine's opencl.dll binds all of its entries when it loads the forwarder in the Windows tests, so a
single missing name makes OpenCL.dll fail to load there (error 1114) and every Windows OpenCL test
fail with "no OpenCL runtime found". The GL/EGL sharing and vendor-suffixed entries are left out:
no caller here reaches them.
"""
import argparse
import re
import subprocess
import sys


def exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "TtWi":
            names.add(fields[2].split("@")[0])
    return names


def core(name):
    return (name.startswith("cl") and not re.search(r"(GL|EGL)", name)
            and not re.search(r"(KHR|EXT)$", name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--forwarder", required=True)
    parser.add_argument("--loader", required=True)
    args = parser.parse_args()
    wanted = {n for n in exports(args.loader) if core(n)}
    missing = sorted(wanted - exports(args.forwarder))
    if not wanted:
        print(f"no OpenCL entry points found in {args.loader}")
        return 1
    if missing:
        print(f"the forwarder lacks {len(missing)} of the loader's {len(wanted)} entry points: "
              + ", ".join(missing))
        return 1
    print(f"the forwarder exports all {len(wanted)} core entry points of the loader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
