#!/usr/bin/env python3
"""The names ctest gives the cases of the GoogleTest programs: the same at every discovery (ctest keeps a case's time
under its name, and `-R` picks a case by it) and none in two programs (ctest would run two cases as one name, and
a run of that name would run either). Lists every given program twice, as ctest's discovery does, and fails with
the names that changed between the two lists, that still carry a parameter's raw bytes, or that two programs
share."""

import argparse
import re
import subprocess
import sys

BYTES = re.compile(r"\d+-byte object <")


def listed_names(program):
    """The full names of the program's cases as --gtest_list_tests gives them, each with its listed parameter."""
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
            continue
        names.append(suite + line.strip())
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    problems = []
    owner = {}
    for program in args.programs:
        first = listed_names(program)
        second = listed_names(program)
        if not first:
            problems.append(f"{program}: lists no test")
        changed = sorted(set(first) ^ set(second))
        for name in changed[:10]:
            problems.append(f"{program}: the name changes from one listing to the next: {name}")
        if len(changed) > 10:
            problems.append(f"{program}: {len(changed) - 10} more names change")
        for name in first:
            if BYTES.search(name):
                problems.append(f"{program}: a parameter listed as raw bytes: {name}")
            name = name.split("  #")[0]
            if name in owner and owner[name] != program:
                problems.append(f"{name}: in {owner[name]} and in {program}")
            owner.setdefault(name, program)
    for p in problems:
        print(p)
    print(f"{len(owner)} names in {len(args.programs)} programs; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
