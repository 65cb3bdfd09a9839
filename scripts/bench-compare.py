#!/usr/bin/env python3
"""Runs the benchmarks of two builds side by side and compares their figures.

    scripts/bench-compare.py --old OLD_BUILD --new NEW_BUILD [--only REGEX] [--skip REGEX]
                             [--rounds N] [--timeout SEC] [--out FILE]

Every benchmark program that both builds have (bench/bench_*) runs once per round in each build, the two builds
taking turns (old first in odd rounds, new first in even ones), so a change of the machine's load hits both alike.
A figure is a number that a program prints just before "(target ...)": the ratio against the reference the program
runs in the same process. The target's words say which way is better ("at least", ">=" up; "at most", "<=", "<",
"below", "under" down). For each figure the script prints the median over the rounds of both builds and
new / old as a gain (above 1 is better whichever way the figure runs); a gain below --floor (0.95) is flagged.
Each program's load average at its start is printed with it. A figure whose target is a plain number (a count
that must be 0) is flagged when the two builds differ. Memory figures are compared like the others; read them against
their target, not only against the old build.

    scripts/bench-compare.py --report LOG [--report LOG ...]

prints the same comparison again from the whole outputs that earlier runs wrote (--out), all rounds together.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

NUMBER = r"[-+]?\d+(?:\.\d+)?(?:e[-+]?\d+)?"
FIGURE = re.compile(r"(" + NUMBER + r")[^\d()]{0,40}\((?:target|goal)([^)]*)\)", re.IGNORECASE)
# "ratio (reference / ours, target >= 0.5): 0.62"
FIGURE_AFTER = re.compile(r"\(([^()]*?)\b(?:target|goal)([^()]*)\)\s*[:=]\s*(" + NUMBER + r")", re.IGNORECASE)
# A ratio printed with no target: shown for reading, never flagged (which way is better is not said).
UNTARGETED = re.compile(r"\bratio\b[^\n]*?(" + NUMBER + r")\s*$", re.IGNORECASE)
EXACT = re.compile(r"^\s*" + NUMBER + r"\s*$")
LOWER = re.compile(r"at most|<=|≤|<|below|under|no more", re.IGNORECASE)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def figures(text):
    """(key, value, higher_is_better, target) for each figure of a program's output; the key is its line without
    numbers, numbered when a line shape repeats."""
    found = []
    seen = {}

    def add(key, value, target):
        seen[key] = seen.get(key, 0) + 1
        if seen[key] > 1:
            key += " [%d]" % seen[key]
        found.append((key, value, not LOWER.search(target), target.strip()))

    for line in text.splitlines():
        for match in FIGURE.finditer(line):
            key = re.sub(NUMBER, "#", line[: match.start(1)]).strip()[-90:] + " (target" + match.group(2) + ")"
            add(key, float(match.group(1)), match.group(2))
        for match in FIGURE_AFTER.finditer(line):
            key = re.sub(NUMBER, "#", line[: match.start()] + "(" + match.group(1)).strip()[-90:]
            add(key + " target" + match.group(2) + ")", float(match.group(3)), match.group(2))
        if "target" not in line.lower():
            match = UNTARGETED.search(line)
            if match:
                add(re.sub(NUMBER, "#", line[: match.start(1)]).strip()[-90:] + " (no target)",
                    float(match.group(1)), "")
    return found


def run(program, timeout, log):
    start = time.time()
    load = load_average()
    try:
        done = subprocess.run([program], cwd=os.path.dirname(os.path.dirname(program)), capture_output=True,
                              text=True, timeout=timeout, errors="replace")
        text, status = done.stdout + done.stderr, done.returncode
    except subprocess.TimeoutExpired as e:
        text = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        status = "timeout"
    log.write("==== %s (load %.1f, %.0f s, status %s)\n%s\n" % (program, load, time.time() - start, status, text))
    log.flush()
    return text, load, status


class Results:
    """The figures of both builds per program, over every round."""

    def __init__(self):
        self.programs = {}

    def add(self, name, side, text, load, status):
        entry = self.programs.setdefault(name, {"old": {}, "new": {}, "loads": [], "statuses": set()})
        entry["loads"].append(load)
        entry["statuses"].add(str(status))
        for key, value, up, target in figures(text):
            entry[side].setdefault(key, {"values": [], "up": up, "target": target})["values"].append(value)

    def report(self, name, floor):
        entry = self.programs[name]
        flagged = 0
        print("%s (load %s; exit %s)" % (name, ", ".join("%.1f" % x for x in entry["loads"]),
                                          "/".join(sorted(entry["statuses"]))))
        if not entry["new"]:
            print("    no figure found")
        for key, figure in entry["new"].items():
            if key not in entry["old"]:
                print("    new only: %s = %s" % (key, figure["values"]))
                continue
            new = statistics.median(figure["values"])
            old = statistics.median(entry["old"][key]["values"])
            up = figure["up"]
            gain = (new / old if up else old / new) if old > 0 and new > 0 else float("nan")
            mark = ""
            if not figure["target"]:
                mark = "  (no target: not judged)"
            elif EXACT.match(figure["target"]) and new != old:
                mark = "  <-- changed"
            elif gain == gain and gain < floor:
                mark = "  <-- below %.2f" % floor
            flagged += mark.startswith("  <--")
            runs = "%d/%d" % (len(entry["old"][key]["values"]), len(figure["values"]))
            print("    %-96s old %9.3f new %9.3f gain %5.2f (%s)%s" % (key[-96:], old, new, gain, runs, mark))
        sys.stdout.flush()
        return flagged


def reread(paths, results):
    header = re.compile(r"^==== (\S+)/bench/(bench_\w+) \(load ([\d.]+), \d+ s, status (\S+)\)$")
    for path in paths:
        current, lines = None, []

        def flush():
            if current:
                results.add(current[1], current[0], "\n".join(lines), current[2], current[3])

        with open(path, errors="replace") as f:
            for line in f:
                match = header.match(line.rstrip("\n"))
                if match:
                    flush()
                    side = "old" if match.group(1) == sides.get(path, {}).get("old", match.group(1)) else "new"
                    current, lines = (side, match.group(2), float(match.group(3)), match.group(4)), []
                else:
                    lines.append(line.rstrip("\n"))
        flush()


sides = {}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old")
    parser.add_argument("--new")
    parser.add_argument("--only", default="")
    parser.add_argument("--skip", default="")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=600)
    parser.add_argument("--floor", type=float, default=0.95)
    parser.add_argument("--out", default="bench-compare.log", help="every program's whole output")
    parser.add_argument("--report", action="append", default=[], help="an earlier run's --out to read again")
    args = parser.parse_args()
    results = Results()

    if args.report:
        if not args.old:
            parser.error("--report needs --old: the old build's folder as the logs name it")
        for path in args.report:
            sides[path] = {"old": os.path.abspath(args.old)}
        reread(args.report, results)
        names = sorted(results.programs)
    else:
        if not args.old or not args.new:
            parser.error("--old and --new name the two build folders")

        def programs(build):
            folder = os.path.join(build, "bench")
            return {n for n in os.listdir(folder) if n.startswith("bench_") and os.path.isfile(os.path.join(folder, n))
                    and os.access(os.path.join(folder, n), os.X_OK)}

        names = sorted(programs(args.old) & programs(args.new))
    if args.only:
        names = [n for n in names if re.search(args.only, n)]
    if args.skip:
        names = [n for n in names if not re.search(args.skip, n)]
    flagged = 0
    if args.report:
        for name in names:
            flagged += results.report(name, args.floor)
    else:
        with open(args.out, "w") as log:
            for name in names:
                for round_ in range(args.rounds):
                    for side in (("old", "new") if round_ % 2 == 0 else ("new", "old")):
                        build = os.path.abspath(getattr(args, side))
                        text, load, status = run(os.path.join(build, "bench", name), args.timeout, log)
                        results.add(name, side, text, load, status)
                flagged += results.report(name, args.floor)
    print("%d figure(s) flagged (below %.2f of the old build's, or a count that changed)" % (flagged, args.floor))


if __name__ == "__main__":
    main()
