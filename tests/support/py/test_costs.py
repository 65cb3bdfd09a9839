#!/usr/bin/env python3
"""Writes tests/support/schedule/test_costs.txt from the output of a ctest run (scripts/test.sh's, or ctest's with
--output-on-failure): the seconds each GoogleTest case of at least --least seconds took, longest first. ctest
starts the tests in the order of their cost, and a fresh build folder has no times of its own: with the table the
long cases start first there too, instead of wherever their number puts them. The tests of tests/CMakeLists.txt
itself (stacks, browser, fault cases) keep the costs given there, and so do the cases whose claims start them first
(FinalizeLeaseServers.*)."""

import argparse
import re
import sys

RESULT = re.compile(r"Test +#\d+: (?P<name>.+?) \.{3,}.*?(Passed|\*\*\*\w+|Failed)\s+(?P<seconds>[0-9.]+) sec")
# A parameter GoogleTest printed as raw bytes: the test main lists such cases without it.
RAW = re.compile(r"\s+# GetParam\(\) = \d+-byte object <.*$")
KEPT = re.compile(r"^FinalizeLeaseServers\.")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("log", help="the output of a ctest run")
    parser.add_argument("--out", required=True)
    parser.add_argument("--least", type=float, default=0.5, help="seconds below which a case is left out")
    args = parser.parse_args()
    seconds = {}
    with open(args.log, errors="replace") as log:
        for line in log:
            m = RESULT.search(line)
            if not m:
                continue
            name = m.group("name").rstrip()
            if "." not in name or KEPT.match(name):
                continue
            if re.search(r"/\d+-byte object <", name):
                continue  # listed by its index now, which the log does not show
            name = RAW.sub("", name)
            seconds[name] = float(m.group("seconds"))
    if not seconds:
        print(f"no test results in {args.log}", file=sys.stderr)
        return 1
    rows = sorted(((s, n) for n, s in seconds.items() if s >= args.least), key=lambda r: (-r[0], r[1]))
    with open(args.out, "w") as out:
        out.write("# Seconds of the GoogleTest cases of at least %.1f s in a run of the whole suite, longest first\n"
                  "# (written by tests/support/py/test_costs.py; read by ctest as each case's COST).\n" % args.least)
        for s, n in rows:
            out.write("%.2f %s\n" % (s, n))
    print(f"{len(rows)} of {len(seconds)} cases written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
