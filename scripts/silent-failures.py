#!/usr/bin/env python3
"""Prints, one a line as "NUMBER NAME", the tests of a failed CTest run that failed having printed
nothing (not even a blank line's worth), so that the caller can run them once more: under Wine a
program now and then does not start at all. Reads CTest's console output (its summary of failed
tests says which failed, timed out or crashed) and the build tree's Testing/Temporary/LastTest.log
(each test's output). Exits 1, naming them on standard error, when any failed test is not such a
one: it printed, timed out or crashed, or the summary lists no failed test at all."""
import re
import sys

SUMMARY = re.compile(r"^\s*(\d+) - (.+) \(([^()]+)\)\s*$")


def failed_tests(console):
    """(number, name, status) of each test in the summary after "The following tests FAILED:"."""
    failed = []
    listing = False
    for line in console.splitlines():
        if line.startswith("The following tests FAILED:"):
            listing = True
        elif listing:
            match = SUMMARY.match(line)
            if not match:
                break
            failed.append((match.group(1), match.group(2), match.group(3)))
    return failed


def outputs(log):
    """Each test's output in LastTest.log, by name."""
    found = {}
    pattern = re.compile(r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)<end of output>$",
                         re.MULTILINE | re.DOTALL)
    for match in pattern.finditer(log):
        found[match.group(1)] = match.group(2)
    return found


def main():
    if len(sys.argv) != 3:
        print("usage: silent-failures.py CTEST_CONSOLE_LOG LAST_TEST_LOG", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        failed = failed_tests(f.read())
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        printed = outputs(f.read())
    if not failed:
        print("silent-failures: the run lists no failed test", file=sys.stderr)
        return 1
    again, refused = [], []
    for number, name, status in failed:
        if status != "Failed":
            refused.append(f"{name} ({status})")
        elif name not in printed:
            refused.append(f"{name} (no output in the log)")
        elif printed[name].strip():
            refused.append(f"{name} (printed and failed)")
        else:
            again.append(f"{number} {name}")
    if refused:
        print("silent-failures: not run again: " + ", ".join(refused), file=sys.stderr)
        return 1
    for line in again:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
