#!/usr/bin/env python3
"""Writes tests/support/schedule/test_costs.txt from the output of a ctest run (scripts/test.sh's, or ctest's with
--output-on-failure): the seconds each GoogleTest case of at least --least seconds took, longest first. ctest
starts the tests in the order of their cost, and a fresh build folder has no times of its own: with the table the
long cases start first there too, instead of wherever their number puts them. The tests of tests/CMakeLists.txt
itself (stacks, browser, fault cases) keep the costs given there, and so do the cases whose claims start them first
(FinalizeLeaseServers.*).

With --cpu (the output of tests/support/py/test_cpu.py) and --build, a case also gets a claim of its own (the
second column, hundredths of a core; "-" keeps its program's) where its measured share of a core is far from its
program's claim: below a third of a core and at least 0.2 below the claim (a case that mostly waits, whose share
a busy machine does not raise), or at least 0.2 above it. The cases on a PostgreSQL cluster keep their program's
claim (the cluster's server is not a child of the case and is not measured)."""

import argparse
import json
import re
import subprocess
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
    parser.add_argument("--cpu", help="the processor times of tests/support/py/test_cpu.py")
    parser.add_argument("--build", help="the build folder whose claims the measured shares are compared with")
    args = parser.parse_args()
    claims = own_claims(args.cpu, args.build) if args.cpu else {}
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
        out.write("# Seconds of the GoogleTest cases of at least %.1f s in a run of the whole suite, longest first,\n"
                  "# and a claim of the case's own in hundredths of a core (- for its program's); written by\n"
                  "# tests/support/py/test_costs.py, read by ctest as each case's COST and RESOURCE_GROUPS.\n"
                  % args.least)
        for s, n in rows:
            out.write("%.2f %s %s\n" % (s, claims.get(n, "-"), n))
    print(f"{len(rows)} of {len(seconds)} cases written to {args.out}")
    return 0


def own_claims(cpu_file, build):
    """The claims of the cases whose measured share of a core is far from their program's claim."""
    if not build:
        sys.exit("--cpu needs --build")
    listing = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                                        capture_output=True, text=True).stdout)
    current, program = {}, {}
    for test in listing["tests"]:
        program[test["name"]] = (test.get("command") or [""])[0]
        for prop in test.get("properties", []):
            if prop["name"] == "RESOURCE_GROUPS":
                current[test["name"]] = prop["value"][0]["requirements"][0]["slots"]
    claims = {}
    with open(cpu_file) as measured:
        for line in measured:
            wall, cpu, status, name = line.rstrip("\n").split("\t", 3)
            if status != "0" or float(wall) <= 0 or name not in current or "postgresql" in program[name]:
                continue
            share = float(cpu) / float(wall)
            claim = min(300, max(10, round(share * 20) * 5))
            if (share < 0.34 and claim <= current[name] - 20) or claim >= current[name] + 20:
                claims[name] = str(claim)
    return claims


if __name__ == "__main__":
    sys.exit(main())
