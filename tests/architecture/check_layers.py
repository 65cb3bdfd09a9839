#!/usr/bin/env python3
"""Checks that every area under cpp/ includes only areas on lower floors.

The floors are the `floors` block of cpp/README.md, lowest first, one floor per line. A file belongs to the area of
its directory, except route files (*_routes.h, *_routes.cpp), which belong to the `routes` floor wherever they stand.
An include of another area on the same or a higher floor is a back edge. The back edges that still exist are listed
in back_edges.txt beside this script ("<file> <included path>" per line); the check fails on a back edge missing from
that list and on a listed one that no longer exists, so the list stays exact and only shrinks.
"""
import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"')
ROUTE_FILE = re.compile(r'_routes\.(h|cpp)$')


def read_floors(readme):
    text = readme.read_text(encoding='utf-8')
    block = re.search(r'^```floors\n(.*?)^```', text, re.S | re.M)
    if not block:
        sys.exit(f'{readme}: no ```floors block')
    floors = {}
    for level, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for area in line.split():
            if area in floors:
                sys.exit(f'{readme}: area {area} stands on two floors')
            floors[area] = level
    return floors


def area_of(directory, name):
    return 'routes' if ROUTE_FILE.search(name) else directory


def back_edges(root, floors):
    """(file, included path) -> (line number, from area, to area) for every include against the floors."""
    cpp = root / 'cpp'
    found, unplaced = {}, []
    for directory in sorted(p for p in cpp.iterdir() if p.is_dir()):
        if directory.name not in floors:
            unplaced.append(directory.name)
            continue
        for source in sorted(directory.iterdir()):
            if source.suffix not in ('.h', '.cpp'):
                continue
            src = area_of(directory.name, source.name)
            for number, line in enumerate(source.read_text(encoding='utf-8', errors='replace').splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or not (cpp / m.group(1)).is_dir():
                    continue
                dst = area_of(m.group(1), m.group(2))
                if dst == src or dst not in floors:
                    continue
                if floors[dst] >= floors[src]:
                    found[(source.relative_to(root).as_posix(), f'{m.group(1)}/{m.group(2)}')] = (number, src, dst)
    return found, unplaced


def read_allowed(path):
    allowed = {}
    for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2:
            sys.exit(f'{path}:{number}: expected "<file> <included path>"')
        allowed[tuple(parts)] = number
    return allowed


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', type=Path, default=here.parent.parent)
    parser.add_argument('--allowed', type=Path, default=here / 'back_edges.txt')
    parser.add_argument('--summary', action='store_true', help='print the area-to-area back edges')
    args = parser.parse_args()

    floors = read_floors(args.root / 'cpp' / 'README.md')
    found, unplaced = back_edges(args.root, floors)
    allowed = read_allowed(args.allowed)
    failures = [f'cpp/{a}/: area on no floor of cpp/README.md' for a in unplaced]
    for (file, inc), (number, src, dst) in sorted(found.items()):
        if (file, inc) not in allowed:
            failures.append(f'{file}:{number}: #include "{inc}": {src} may not include {dst} '
                            f'(floor {floors[dst]} is not below floor {floors[src]})')
    for (file, inc), number in sorted(allowed.items(), key=lambda kv: kv[1]):
        if (file, inc) not in found:
            failures.append(f'{args.allowed}:{number}: "{file} {inc}" is not a back edge (any more); remove the line')

    pairs = sorted({(src, dst) for (_, src, dst) in found.values()})
    if args.summary:
        for src, dst in pairs:
            print(f'{src} -> {dst}: {sum(1 for v in found.values() if v[1:] == (src, dst))} includes')
    print(f'{len(pairs)} area-to-area back edges, {len(found)} includes against the floors')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
