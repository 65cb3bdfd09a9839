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
that must be 0) is flagged when the two builds differ. The target may follow other words in its parentheses
("= 0.512 (median of 5; target >= 0.3)", "(1.50 %; target < 1 %)": then the number before the ";" is the figure)
and may be called "expected". The programs that print their figures with no target are read through READ_AS, which
says for each such line which way is better (or that it is a count that must not change). Memory figures are
compared like the others; read them against their target, not only against the old build.

    scripts/bench-compare.py --report LOG [--report LOG ...]
    scripts/bench-compare.py --self-test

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
TARGET = r"(?:target|goal|expected)"
# "0.62 (target >= 0.5)", "= 0.512 (median of 5; target >= 0.3)", "begin retries: 3 of 200 (1.50 %; target < 1 %)"
FIGURE = re.compile(r"(" + NUMBER + r")[^\d()]{0,40}\(([^()]*?;\s*)?" + TARGET + r"([^)]*)\)", re.IGNORECASE)
INNER = re.compile(r"\s*(" + NUMBER + r")\s*%?\s*;")
# "p50 1.2 us, p99 3.4 us, max 9.9 us (target p99 < 1000 us)": a target that names its figure reads that one
NAMED = re.compile(r"\s*([A-Za-z]\w*)\s*(?:<|>|≤|≥|=)")
# "10.2 ms, median of 9 (target <= 10 ms)": the figure is the number before the count of its runs
COUNT_BEFORE = re.compile(r"(" + NUMBER + r")[^\d()]{0,40}?\b(?:median|best|mean) of\s*$", re.IGNORECASE)
# "ratio (reference / ours, target >= 0.5): 0.62"
FIGURE_AFTER = re.compile(r"\(([^()]*?)\b" + TARGET + r"([^()]*)\)\s*[:=]\s*(" + NUMBER + r")", re.IGNORECASE)
# A ratio printed with no target: shown for reading, never flagged (which way is better is not said).
UNTARGETED = re.compile(r"\bratio\b[^\n]*?(" + NUMBER + r")\s*$", re.IGNORECASE)
EXACT = re.compile(r"^\s*" + NUMBER + r"\s*$")
LOWER = re.compile(r"at most|<=|≤|<|below|under|no more|lower is better", re.IGNORECASE)
# A target that is a time with no comparison ("(targets 20 / 50 ms ...)") is a ceiling too.
TIME_CEILING = re.compile(r"^s?\s*" + NUMBER + r"(?:\s*/\s*" + NUMBER + r")*\s*(?:ms|us|µs|s)\b")
# Lines of programs that print no target: (program, the line with its figure as group 1, target). The target is
# what the key shows and says which way is better, as a printed one would; "0" makes it a count that must not change.
READ_AS = [
    # per-request time of the reply handed to a worker thread against the inline reply
    ("bench_http", r"ratio reply-from-worker-thread / inline reply: (" + NUMBER + ")", "read as: lower is better"),
    # per-iteration time against the long-lived connection's or /health's
    ("bench_db", r"ratio \S+ / BM_LongLivedConnection \([^)]*\): (" + NUMBER + ")", "read as: lower is better"),
    ("bench_http_gateway", r"ratio \S+ / BM_Health \([^)]*\): (" + NUMBER + ")", "read as: lower is better"),
    ("bench_http_gateway", r"authenticated read, \d+ connections: p50 [\d.]+ ms, p99 (" + NUMBER + ") ms",
     "read as: lower is better"),
    # time per request (and per touch) in the largest tenant against the smallest
    ("bench_auth_policy", r"ratio tenant of 100000 / tenant of 1 \(with policy read\): (" + NUMBER + ")",
     "read as: lower is better"),
    ("bench_auth_policy", r"activity touch cost at 100000 sessions / at 1000: (" + NUMBER + ")",
     "read as: lower is better"),
    ("bench_cleanup_idle_cycle", r"ratio reference/walk (" + NUMBER + ")", "read as: higher is better"),
    ("bench_metrics_scrape", r"ratio exposition/liveness (" + NUMBER + ")", "read as: lower is better"),
    ("bench_metrics_scrape", r"ratio round/count (" + NUMBER + ")", "read as: lower is better"),
    # the upgrade's time at 4N against 4 times its time at N (1.0: linear)
    ("bench_migrate_ledger", r"ratio t\(4N\) / \(4 x t\(N\)\): (" + NUMBER + ")", "read as: lower is better"),
    ("bench_node_client", r"ratio reference/channel: (" + NUMBER + ")", "read as: higher is better (>= 0.5)"),
    ("bench_node_inbound", r"node route \d+ req/s \{[^{}]*\}, ratio (" + NUMBER + r") \(rounds",
     "read as: higher is better (>= 0.3, >= 0.25 managed)"),
    # the table of /health under load: a held case's p99 against the idle reference's ("p99 x"), and the failed
    # requests of each case (a count: "0")
    ("bench_health_under_load", r"^(?!idle)[a-z][a-z ()]*?" + (r"\s+" + NUMBER) * 3 + r"\s+\d+\s+(" + NUMBER + r")\s*$",
     "p99 x <= 2"),
    ("bench_health_under_load", r"^[a-z][a-z ()]*?" + (r"\s+" + NUMBER) * 3 + r"\s+(\d+)\s+" + NUMBER + r"\s*$",
     "0"),
    # the median wait of the finalize tail (its p95 is read by its target, "targets 20 / 50 ms")
    ("bench_finalize_tail", r"\bwait p50=(" + NUMBER + r") ms", "p50 <= 20 ms"),
    # how long a writer (or the peer create) waited while the apply program ran, and the log's lock lines
    ("bench_peer_apply_lock", r"^\s*(?:create|login|direct)\b.*?\bafter\s+(" + NUMBER + r")\s*s\b",
     "read as: lower is better"),
    ("bench_peer_apply_lock", r"server log lines with \"database is locked\": (" + NUMBER + ")", "0"),
]


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def shape(text):
    """A line's text as a figure's key: numbers as "#", without the load average some lines carry (no part of what
    the line measures), runs of blanks as one (columns padded to the width of their numbers), its last 90
    characters."""
    return re.sub(r"\s+", " ", re.sub(NUMBER, "#", re.sub(r"\s*\(load[^()]*\)", "", text))).strip()[-90:]


def figures(text, program=""):
    """(key, value, higher_is_better, target) for each figure of a program's output; the key is its line without
    numbers, numbered when a line shape repeats."""
    found = []
    seen = {}
    read_as = [(re.compile(line), target) for name, line, target in READ_AS if name == program]

    def add(key, value, target):
        seen[key] = seen.get(key, 0) + 1
        if seen[key] > 1:
            key += " [%d]" % seen[key]
        found.append((key, value, not (LOWER.search(target) or TIME_CEILING.match(target.strip())), target.strip()))

    # Google Benchmark colours its table on a terminal; the escapes are no part of a line's key.
    for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines():
        for match in FIGURE.finditer(line):
            inner = INNER.match(match.group(2) or "")
            if inner:
                key = shape(line[: match.start(2) - 1]) + " (target" + match.group(3) + ")"
                add(key, float(inner.group(1)), match.group(3))
                continue
            value = match
            count = COUNT_BEFORE.search(line[: match.start(1)])
            named = NAMED.match(match.group(3))
            if named:
                value = ([m for m in re.finditer(r"\b" + re.escape(named.group(1)) + r"\s+(" + NUMBER + r")",
                                                 line[: match.start()])] or [match])[-1]
            elif count:
                value = count
            key = shape(line[: value.start(1)]) + " (target" + match.group(3) + ")"
            add(key, float(value.group(1)), match.group(3))
        for pattern, target in read_as:
            for match in pattern.finditer(line):
                key = shape(line[: match.start(1)]) + " (" + target + ")"
                add(key, float(match.group(1)), target)
        if read_as and any(pattern.search(line) for pattern, _ in read_as):
            continue
        for match in FIGURE_AFTER.finditer(line):
            key = shape(line[: match.start()] + "(" + match.group(1))
            add(key + " target" + match.group(2) + ")", float(match.group(3)), match.group(2))
        if not re.search(TARGET, line, re.IGNORECASE):
            match = UNTARGETED.search(line)
            if match:
                add(shape(line[: match.start(1)]) + " (no target)",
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
        for key, value, up, target in figures(text, name):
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

# (program, output line, the figures read from it: (value, higher is better, target)) for --self-test.
SAMPLES = [
    ("", "ratio 0.62 (target >= 0.5)", [(0.62, True, ">= 0.5")]),
    ("", "p99 12.5 ms (target < 20 ms at a load average under 8)",
     [(12.5, False, "< 20 ms at a load average under 8")]),
    ("", "ratio (reference / ours, target >= 0.5): 0.62", [(0.62, True, ">= 0.5")]),
    ("", "wrong answers: 0 (target 0)", [(0.0, True, "0")]),
    ("", "extract counters: reference/service = 0.512 (median of 5; target >= 0.3)", [(0.512, True, ">= 0.3")]),
    ("", "begin retries: 3 of 200 begins (1.50 %; target < 1 %)", [(1.5, False, "< 1 %")]),
    ("", "ratio per-page/batched 7.12 (expected >= 5); WAL after per-page 1 bytes, after batched 2 bytes",
     [(7.12, True, ">= 5")]),
    ("", "one 1 MiB Range on an idle connection (load 3.1 2.0 1.5): 10.2 ms, median of 9 (target <= 10 ms)",
     [(10.2, False, "<= 10 ms")]),
    ("", "hung library          5 calls: p50 1.5 us, p99 7.5 us, max 9.0 us (target p99 < 1000 us)",
     [(7.5, False, "p99 < 1000 us")]),
    ("", "16 streams: 442 MB/s (load 51.28); server RSS 1 KiB before, highest sampled 3 KiB (growth 11.4 MiB), "
     "peak RSS 132300 -> 143928 KiB (target growth < 64 MiB)", [(11.4, False, "growth < 64 MiB")]),
    ("bench_finalize_tail", "64KiB   files=20 wait p50=5.9 ms p95=10.8 ms (targets 20 / 50 ms with the wake-up)",
     [(10.8, False, "s 20 / 50 ms with the wake-up"), (5.9, False, "p50 <= 20 ms")]),
    ("", "ratio of the two: 1.25", [(1.25, True, "")]),
    ("", "round 1: reference 0.5 s, service 0.7 s", []),
    ("bench_http", "\x1b[mratio reply-from-worker-thread / inline reply: 1.04",
     [(1.04, False, "read as: lower is better")]),
    ("bench_peer_apply_lock", "  login started at   1.0 s: 200 after  14.2 s ",
     [(14.2, False, "read as: lower is better")]),
    ("bench_peer_apply_lock", 'server log lines with "database is locked": 2', [(2.0, True, "0")]),
    ("bench_peer_apply_lock", "apply program slow (returns after 3 s)", []),
    ("bench_node_inbound", 'configuration source, 5 rounds of 2000: reference 9000 req/s {"204":10000}, node route '
     '4000 req/s {"200":10000}, ratio 0.44 (rounds 0.40-0.47)',
     [(0.44, True, "read as: higher is better (>= 0.3, >= 0.25 managed)")]),
    ("bench_health_under_load", "database write lock held              120.5        310.2       9000.0      0     1.85",
     [(1.85, False, "p99 x <= 2"), (0.0, True, "0")]),
    ("bench_health_under_load", "idle (reference)                      100.0        200.0       3000.0      1     1.00",
     [(1.0, True, "0")]),
]


def self_test():
    """Reads SAMPLES; prints each line whose figures differ from the expected ones; true when none does."""
    failed = 0
    for program, line, expected in SAMPLES:
        got = [(value, up, target) for _, value, up, target in figures(line, program)]
        if got != expected:
            failed += 1
            print("self-test: %r read as %r, expected %r" % (line, got, expected))
    keys = [key for key, _, _, _ in figures("a 1 (target >= 1)\na  (load 3.5 2.0) 2 (target >= 1)")]
    if keys != ["a (target >= 1)", "a (target >= 1) [2]"]:
        failed += 1
        print("self-test: a repeated line shape gave the keys %r" % keys)
    print("self-test: %d of %d cases failed" % (failed, len(SAMPLES) + 1))
    return failed == 0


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
    parser.add_argument("--self-test", action="store_true", help="check the reading of figures on sample lines")
    args = parser.parse_args()
    if args.self_test:
        sys.exit(0 if self_test() else 1)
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
