#!/usr/bin/env python3
"""kyv-miner --probe against test doubles of the GPU drivers, as a CTest case.

    probe_checks.py --miner kyv-miner[.exe] [--wine WINE] --cl-forward-dir DIR --fake-cuda LIB

The forwarding libOpenCL.so.1 in DIR reaches PoCL's CPU device and reports it as a GPU; the
scripted CUDA driver LIB (libcuda.so.1 or nvcuda.dll) is told through KYV_FAKE_CUDA to hold two
cards. On Linux the miner finds both through LD_LIBRARY_PATH; under Wine, Wine's opencl.dll loads
the host's libOpenCL.so.1 through the same variable, and nvcuda.dll sits beside the .exe.
Prints what it saw and exits non-zero on a failure.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

CARD = "Kyv Test Card \u00e9"


class CheckFailed(Exception):
    pass


def expect(condition, message, output=""):
    if not condition:
        raise CheckFailed(message + ("\n--- output ---\n" + output if output else ""))


def run(args, miner, env, cwd):
    cmd = ([args.wine] if args.wine else []) + [miner] + env.pop("__args__")
    merged = dict(os.environ)
    merged.update(env)
    # Generous: under Wine, beside the long GPU groups, one probe has taken minutes.
    r = subprocess.run(cmd, capture_output=True, timeout=600, env=merged, cwd=cwd)
    out = r.stdout.decode("utf-8", errors="replace")
    err = r.stderr.decode("utf-8", errors="replace")
    return r.returncode, out, err


def probe(args, miner, cwd, cards, json_mode):
    lib_path = [args.cl_forward_dir]
    if not args.wine:
        lib_path.append(os.path.dirname(args.fake_cuda))
    env = {
        "__args__": ["--probe"] + (["--json"] if json_mode else []),
        "LD_LIBRARY_PATH": os.pathsep.join(lib_path + [os.environ.get("LD_LIBRARY_PATH", "")]),
        "KYV_FAKE_CUDA": f"devices={cards};" + "".join(f"name.{i}={CARD};" for i in range(cards)),
    }
    status, out, err = run(args, miner, env, cwd)
    expect(status == 0, f"--probe exited {status}", out + err)
    return out, err


def check(args, miner, cwd):
    for cards in (2, 0):
        out, err = probe(args, miner, cwd, cards, json_mode=True)
        lines = [line for line in out.splitlines() if line.strip()]
        expect(len(lines) == 1, "expected one JSON line", out + err)
        event = json.loads(lines[0])
        expect(event.get("type") == "probe", "not a probe event", out)
        gpus = event.get("gpus")
        expected_cuda = [f"CUDA #{i}: {CARD}" for i in range(cards)]
        expect(gpus[:cards] == expected_cuda, f"CUDA entries wrong: {gpus}", out)
        opencl = gpus[cards:]
        expect(len(opencl) == 1 and opencl[0].startswith("OpenCL 0.0: ")
               and len(opencl[0]) > len("OpenCL 0.0: "),
               f"expected one named OpenCL entry after the CUDA ones: {gpus}", out)

        text, err = probe(args, miner, cwd, cards, json_mode=False)
        quoted = ", ".join(json.dumps(g, ensure_ascii=False) for g in gpus)
        expect(text.startswith(f"GPUs: [{quoted}], CPU cores: "),
               f"text line wrong, expected GPUs: [{quoted}]", text + err)
        print(f"ok: {cards} CUDA card(s): {gpus}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--miner", required=True)
    parser.add_argument("--wine", default="")
    parser.add_argument("--cl-forward-dir", required=True)
    parser.add_argument("--fake-cuda", required=True)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kyv-probe-")
    try:
        miner = args.miner
        if args.wine:
            # The driver is found beside the executable, where Windows looks first.
            miner = os.path.join(folder, os.path.basename(args.miner))
            shutil.copy(args.miner, miner)
            shutil.copy(args.fake_cuda, os.path.join(folder, "nvcuda.dll"))
        check(args, miner, folder)
    except (CheckFailed, subprocess.TimeoutExpired, json.JSONDecodeError) as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
