#!/usr/bin/env python3
"""Runs of the Windows executables under Wine, as CTest cases of the Windows cross-build.

    wine_checks.py version|help|probe --wine WINE --miner kyv-miner.exe
    wine_checks.py mine  --wine WINE --miner kyv-miner.exe --pool-script kyv_test_pool.py --lib libkyvhash.so
    wine_checks.py crash --wine WINE --faulter win32_crash_fault.exe

Each check prints what it saw when it fails and exits non-zero.
"""

import argparse
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

VERSION = os.environ["EXPECTED_KYV_VERSION"]  # the build's own, from CTest
WALLET = "kyvtestaddress-\u00df"
RIG = "wine-\u20ac\u00fc"


class CheckFailed(Exception):
    pass


def expect(condition, message, output=None):
    if not condition:
        if output is not None:
            message += "\n--- output ---\n" + output
        raise CheckFailed(message)


def run(cmd, timeout=120, env=None):
    merged = dict(os.environ)
    merged.update(env or {})
    return subprocess.run(cmd, capture_output=True, timeout=timeout, env=merged)


def text(data: bytes) -> str:
    return data.decode("utf-8", errors="replace")


def wine(args):
    """The command prefix that runs a Windows executable here (none on Windows itself)."""
    return [args.wine] if args.wine else []


def check_version(args):
    r = run([*wine(args), args.miner, "--version"])
    out = text(r.stdout)
    expect(r.returncode == 0, f"--version exited {r.returncode}", out + text(r.stderr))
    expect(out.strip() == f"kyv-miner {VERSION}", "--version printed the wrong text", out)


def check_help(args):
    # The password's variable is named in the help, its value never: a secret set in the
    # environment must not show up.
    secret = "not-for-the-help-7f3a"
    r = run([*wine(args), args.miner, "--help"], env={"KYV_PASSWORD": secret})
    out = text(r.stdout)
    expect(r.returncode == 0, f"--help exited {r.returncode}", out + text(r.stderr))
    expect("KYV miner - kyvpool" in out, "--help lacks the about text", out)
    for option in ("--mode", "--pool", "--user", "--wallet", "--rig", "--password", "--backend",
                   "--gpu-id", "--threads", "--intensity", "--stats-interval", "--json",
                   "--require-gpu", "--probe", "--help", "--version"):
        expect(re.search(re.escape(option) + r"\b", out) is not None, f"--help lacks {option}", out)
    expect("KYV_PASSWORD" in out, "--help does not name KYV_PASSWORD", out)
    expect(secret not in out and secret not in text(r.stderr),
           "--help shows the value of KYV_PASSWORD", out)


def check_probe(args):
    r = run([*wine(args), args.miner, "--probe", "--json"])
    out = text(r.stdout)
    expect(r.returncode == 0, f"--probe --json exited {r.returncode}", out + text(r.stderr))
    lines = [line for line in out.splitlines() if line.strip()]
    events = []
    for line in lines:
        try:
            events.append(json.loads(line))
        except json.JSONDecodeError:
            raise CheckFailed(f"non-JSON line on stdout in JSON mode: {line!r}")
    probes = [e for e in events if e.get("type") == "probe"]
    expect(len(probes) == 1, "expected exactly one probe event", out)
    probe = probes[0]
    expect(isinstance(probe.get("gpus"), list), "probe event without a gpus list", out)
    # "All cores" is what the process may run on: Wine hands the Unix affinity mask on to
    # GetProcessAffinityMask (its GetSystemInfo keeps the machine's count), narrowed as well.
    allowed = sorted(os.sched_getaffinity(0))
    expect(probe.get("cpu_cores") == len(allowed),
           f"cpu_cores {probe.get('cpu_cores')} is not the {len(allowed)} allowed", out)
    for subset in ([allowed[:1], allowed[:min(4, len(allowed) - 1)]] if len(allowed) > 1 else []):
        r = subprocess.run([*wine(args), args.miner, "--probe", "--json"], capture_output=True,
                           timeout=120, preexec_fn=lambda s=subset: os.sched_setaffinity(0, s))
        got = [json.loads(line) for line in text(r.stdout).splitlines() if line.strip()]
        expect(r.returncode == 0 and len(got) == 1 and got[0].get("cpu_cores") == len(subset),
               f"under the affinity {subset} the probe said", text(r.stdout) + text(r.stderr))

    # A reader that went away: the lines are lost, the exit status and stderr stay as they were.
    for flags in (["--probe"], ["--probe", "--json"]):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run([*wine(args), args.miner, *flags], stdout=write_end,
                               stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)
        expect(r.returncode == 0, f"{' '.join(flags)} into a closed pipe exited {r.returncode}",
               text(r.stderr))
        expect(text(r.stderr) == "", f"{' '.join(flags)} into a closed pipe wrote to stderr",
               text(r.stderr))


def lines_of(stream, into: queue.Queue, tag: str):
    """Reader thread: every line of stream, then None at its end."""
    for line in stream:
        into.put((tag, line.rstrip("\n")))
    into.put((tag, None))


def check_mine(args):
    pool_err = tempfile.TemporaryFile(mode="w+")
    pool = subprocess.Popen(
        [sys.executable, args.pool_script, "--port", "0", "--lib", args.lib],
        stdout=subprocess.PIPE, stderr=pool_err, text=True)
    miner = None
    seen = {"pool": [], "miner": []}
    stderr_file = tempfile.TemporaryFile(mode="w+")

    def transcript():
        stderr_file.seek(0)
        pool_err.seek(0)
        return ("\n".join(seen["miner"]) + "\n--- miner stderr ---\n" + stderr_file.read() +
                "\n--- pool ---\n" + "\n".join(seen["pool"]) + "\n" + pool_err.read())

    try:
        first = pool.stdout.readline()
        expect(first, "the test pool ended before listening", transcript())
        listening = json.loads(first)
        expect(listening.get("event") == "listening" and listening.get("hashing"),
               "the test pool is not hashing shares", first)
        # The wallet from the command line and the rig name from the environment, neither of
        # them ASCII: both reach the pool's authorisation as the same UTF-8 text (Wine turns
        # the Unix arguments and variables into UTF-16 by the locale, hence a UTF-8 one).
        env = dict(os.environ, LC_ALL="C.UTF-8", KYV_WORKER=RIG)
        miner = subprocess.Popen(
            [*wine(args), args.miner, "--json", "--backend", "cpu", "--threads", "2",
             "--pool", f"127.0.0.1:{listening['port']}", "--wallet", WALLET],
            stdout=subprocess.PIPE, stderr=stderr_file, text=True, errors="replace", env=env)
        lines = queue.Queue()
        for stream, tag in ((pool.stdout, "pool"), (miner.stdout, "miner")):
            threading.Thread(target=lines_of, args=(stream, lines, tag), daemon=True).start()
        deadline = time.monotonic() + args.timeout
        pool_accepted = miner_accepted = False
        while not (pool_accepted and miner_accepted):
            left = deadline - time.monotonic()
            expect(left > 0, f"no accepted share within {args.timeout:.0f} s (pool accepted one: "
                   f"{pool_accepted}, miner reported one: {miner_accepted})", transcript())
            try:
                tag, line = lines.get(timeout=left)
            except queue.Empty:
                continue
            expect(line is not None, f"the {tag} ended early", transcript())
            seen[tag].append(line)
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                raise CheckFailed(f"non-JSON line on the {tag}'s stdout: {line!r}\n" +
                                  transcript())
            if tag == "pool" and event.get("event") == "authorize":
                expect(event.get("user") == f"{WALLET}.{RIG}",
                       f"the pool saw the user {event.get('user')!r}", transcript())
            if tag == "pool" and event.get("event") == "share":
                expect(event.get("accepted") is True,
                       "the pool rejected a share of the Windows miner", transcript())
                pool_accepted = True
            if tag == "miner" and event.get("type") == "share" and event.get("accepted") is True:
                miner_accepted = True
    finally:
        for proc in (miner, pool):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()


CRASH_LINE = re.compile(
    r"kyv-miner: crashed - (?P<name>[a-z ]+) \(0x(?P<code>[0-9A-F]{8})\)(?P<detail>.*)\r\n")

# How the fault helper faults, and what the one crash line must then say after the name and
# code; {page} is the forbidden page's address that the helper prints first (16 digits).
FAULTER = r"win32_crash_fault\.exe\+0x[0-9A-F]{8}"
CRASH_CASES = [
    ("write", "access violation", "C0000005", r" writing 0x{page+0x10} in " + FAULTER),
    ("read", "access violation", "C0000005", r" reading 0x{page+0x20} in " + FAULTER),
    # A fault on a thread started like the miner's workers reaches the same filter.
    ("thread-write", "access violation", "C0000005", r" writing 0x{page+0x10} in " + FAULTER),
    # The faulting instruction is the page itself, which belongs to no module.
    ("execute", "access violation", "C0000005", r" executing 0x{page} at 0x{page}"),
    ("raise-foreign", "exception", "E06D7363", r" in [A-Za-z0-9_.]+\+0x[0-9A-F]{8}"),
    ("divide-by-zero", "integer division by zero", "C0000094", " in " + FAULTER),
]


def check_crash(args):
    for mode, name, code, detail in CRASH_CASES:
        r = run([*wine(args), args.faulter, mode], timeout=60)
        if r.returncode == 0 and mode == "thread-write":
            # Under a loaded machine Wine now and then reports status 0 for a process whose
            # second thread died of an unhandled fault; Windows never does. One more try tells
            # Wine's hiccup from a filter that swallowed the fault.
            r = run([*wine(args), args.faulter, mode], timeout=60)
        out, err = text(r.stdout), text(r.stderr)
        expect(r.returncode != 0, f"{mode}: the fault helper exited 0", out + err)
        if "{page" in detail:
            page = int(out.split()[0], 16)
            for offset in (0x10, 0x20):
                detail = detail.replace("{page+0x%x}" % offset, f"{page + offset:016X}")
            detail = detail.replace("{page}", f"{page:016X}")
        lines = list(re.finditer(r"kyv-miner: crashed[^\n]*\n?", err))
        expect(len(lines) == 1, f"{mode}: expected one crash line, saw {len(lines)}", err)
        m = CRASH_LINE.fullmatch(lines[0].group(0))
        expect(m is not None, f"{mode}: malformed crash line {lines[0].group(0)!r}", err)
        expect(m["name"] == name and m["code"] == code,
               f"{mode}: expected {name} (0x{code}), got {m['name']} (0x{m['code']})", err)
        expect(re.fullmatch(detail, m["detail"]) is not None,
               f"{mode}: detail {m['detail']!r} does not match {detail!r}", err)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("check", choices=["version", "help", "probe", "mine", "crash"])
    p.add_argument("--wine", default="wine", help="empty: run the executables directly")
    p.add_argument("--miner")
    p.add_argument("--faulter")
    p.add_argument("--pool-script")
    p.add_argument("--lib")
    p.add_argument("--timeout", type=float, default=180)
    args = p.parse_args()
    checks = {"version": check_version, "help": check_help, "probe": check_probe,
              "mine": check_mine, "crash": check_crash}
    try:
        checks[args.check](args)
    except CheckFailed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{args.check}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
