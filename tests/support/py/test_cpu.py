#!/usr/bin/env python3
"""The processor time of GoogleTest cases, each run alone as ctest runs it: for every case of at least --least
seconds in tests/support/schedule/test_costs.txt, its command (from ctest --show-only=json-v1 in the build folder)
is run --jobs at a time, and its time and the processor time of the processes it waited for are written, one case
a line: "<seconds>\t<processor seconds>\t<exit status>\t<name>". tests/support/py/test_costs.py --cpu reads it for
the cases' claims. A PostgreSQL server the case starts is not its child and is not counted."""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "schedule", "test_costs.txt")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--least", type=float, default=2.0)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    seconds = {}
    with open(TABLE) as table:
        for line in table:
            if line[:1].isdigit():
                fields = line.rstrip("\n").split(" ", 2)
                seconds[fields[2]] = float(fields[0])
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=args.build, check=True, capture_output=True,
                             text=True).stdout
    cases = []
    for test in json.loads(listing)["tests"]:
        if seconds.get(test["name"], 0) >= args.least and test.get("command"):
            folder = args.build
            for prop in test.get("properties", []):
                if prop["name"] == "WORKING_DIRECTORY":
                    folder = prop["value"]
            cases.append((test["name"], folder, test["command"]))
    # One case at a time per process, --jobs processes side by side: each process's waited-for children are then
    # the case's own.
    procs = []
    for part in range(args.jobs):
        procs.append(subprocess.Popen([sys.executable, __file__, "--one-part", str(part), str(args.jobs)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    payload = json.dumps(cases)
    for p in procs:
        p.stdin.write(payload)
        p.stdin.close()
    with open(args.out, "w") as out:
        for p in procs:
            out.write(p.stdout.read())
            p.wait()
    return 0


def one_part(part, parts):
    cases = json.loads(sys.stdin.read())
    for name, folder, command in cases[part::parts]:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.time()
        status = subprocess.call(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.time() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        sys.stdout.write("%.3f\t%.3f\t%d\t%s\n" % (wall, cpu, status, name))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one-part":
        sys.exit(one_part(int(sys.argv[2]), int(sys.argv[3])))
    sys.exit(main())
