#!/usr/bin/env python3
"""Checks that every area under cpp/ includes, and links, only areas on lower floors.

The floors are the `floors` block of cpp/README.md, lowest first, one floor per line. A file belongs to the area of
its directory, as it belongs to that area's library. An include of another area on the same or a higher floor is a
back edge, and every back edge fails the check, naming the file, the line and the include. A route file (named
*_routes.h or *_routes.cpp) stands in cpp/routes/: kept in another area's folder it would build into that library.
Route files may include one another, but never in a circle: a file and its header count as one, and a helper two
route files both rest on belongs to the gateway or to the area it serves. A route file runs no SQL (no query
object, statement or sqlite3_ call, no SQL text): the area that owns the tables answers behind a named function.

The libraries follow the includes: a zulvas_area(<area> DEPS ...) of CMakeLists.txt may name only zulvas_<area>
libraries of lower floors, and no LINK_INTERFACE_MULTIPLICITY (the repeated linking only a cycle needs) may appear.

--self-test runs the check over small trees made for the purpose, good and bad, and fails unless each bad one fails.
"""
import argparse
import re
import sys
import tempfile
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"')
ROUTE_FILE = re.compile(r'_routes\.(h|cpp)$')
CMAKE_AREA = re.compile(r'^\s*zulvas_area\s*\(', re.M)
ROUTE_SQL = re.compile(r'QSqlQuery|VyrnStatement|sqlite3_|"(SELECT|INSERT|UPDATE|DELETE|WITH) ')


class Failure(Exception):
    pass


def read_floors(readme):
    text = readme.read_text(encoding='utf-8')
    block = re.search(r'^```floors\n(.*?)^```', text, re.S | re.M)
    if not block:
        raise Failure(f'{readme}: no ```floors block')
    floors = {}
    for level, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for area in line.split():
            if area in floors:
                raise Failure(f'{readme}: area {area} stands on two floors')
            floors[area] = level
    return floors


def back_edges(root, floors):
    """(file, included path) -> (line number, from area, to area) for every include against the floors; the areas
    on no floor; the route files outside cpp/routes/."""
    cpp = root / 'cpp'
    found, unplaced, strays = {}, [], []
    for directory in sorted(p for p in cpp.iterdir() if p.is_dir()):
        if directory.name not in floors:
            unplaced.append(directory.name)
            continue
        for source in sorted(directory.iterdir()):
            if source.suffix not in ('.h', '.cpp'):
                continue
            if ROUTE_FILE.search(source.name) and directory.name != 'routes':
                strays.append(source.relative_to(root).as_posix())
            src = directory.name
            for number, line in enumerate(source.read_text(encoding='utf-8', errors='replace').splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or not (cpp / m.group(1)).is_dir():
                    continue
                dst = m.group(1)
                if dst == src or dst not in floors:
                    continue
                if floors[dst] >= floors[src]:
                    found[(source.relative_to(root).as_posix(), f'{m.group(1)}/{m.group(2)}')] = (number, src, dst)
    return found, unplaced, strays


def route_sql(root):
    """(file, line number) of every line of a route file in cpp/routes/ that runs or holds SQL."""
    routes = root / 'cpp' / 'routes'
    found = []
    if routes.is_dir():
        for source in sorted(routes.iterdir()):
            if source.suffix not in ('.h', '.cpp'):
                continue
            text = source.read_text(encoding='utf-8', errors='replace')
            for number, line in enumerate(text.splitlines(), 1):
                if ROUTE_SQL.search(line):
                    found.append((source.relative_to(root).as_posix(), number))
    return found


def route_circles(root):
    """The circles among the route files of cpp/routes/, each as the list of its file names (no suffix), the
    smallest first; a file and its header are one node."""
    routes = root / 'cpp' / 'routes'
    if not routes.is_dir():
        return []
    edges = {}
    for source in sorted(routes.iterdir()):
        if source.suffix not in ('.h', '.cpp'):
            continue
        targets = edges.setdefault(source.stem, set())
        for line in source.read_text(encoding='utf-8', errors='replace').splitlines():
            m = INCLUDE.match(line)
            if m and m.group(1) == 'routes':
                stem = Path(m.group(2)).stem
                if stem != source.stem and (routes / m.group(2)).is_file():
                    targets.add(stem)

    # Tarjan's strongly connected components; every component of two or more nodes is a circle.
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(circles)


def cmake_code(text):
    """CMakeLists.txt with its comments blanked (line numbers kept)."""
    return '\n'.join(re.sub(r'#.*', '', line) for line in text.splitlines())


def cmake_areas(code):
    """[(area, line, [(dependency, line)])] for every zulvas_area(...) call."""
    calls = []
    for m in CMAKE_AREA.finditer(code):
        close = code.find(')', m.end())
        if close < 0:
            raise Failure(f'CMakeLists.txt:{code.count(chr(10), 0, m.start()) + 1}: zulvas_area( is never closed')
        tokens = []
        for t in re.finditer(r'\S+', code[m.end():close]):
            tokens.append((t.group(0), code.count('\n', 0, m.end() + t.start()) + 1))
        if not tokens:
            continue
        (name, line), rest = tokens[0], tokens[1:]
        deps = [(d, n) for d, n in rest if d != 'DEPS']
        calls.append((name, line, deps))
    return calls


def check_cmake(root, floors):
    path = root / 'CMakeLists.txt'
    code = cmake_code(path.read_text(encoding='utf-8'))
    failures = []
    declared = set()
    for name, line, deps in cmake_areas(code):
        if name not in floors:
            failures.append(f'{path}:{line}: zulvas_area({name}): area on no floor of cpp/README.md')
            continue
        declared.add(name)
        for dep, number in deps:
            if not dep.startswith('zulvas_') or dep[len('zulvas_'):] not in floors:
                continue
            to = dep[len('zulvas_'):]
            if floors[to] >= floors[name]:
                failures.append(f'{path}:{number}: zulvas_area({name}) lists {dep}: {name} may link only lower '
                                f'floors (floor {floors[to]} is not below floor {floors[name]})')
    for area in sorted(set(floors) - declared):
        if (root / 'cpp' / area).is_dir():
            failures.append(f'{path}: no zulvas_area({area})')

    for number, line in enumerate(code.splitlines(), 1):
        if 'LINK_INTERFACE_MULTIPLICITY' in line:
            failures.append(f'{path}:{number}: LINK_INTERFACE_MULTIPLICITY: repeated linking only serves a cycle, '
                            f'and the areas may form none')
    return failures


def check(root, summary=False, quiet=False):
    """The failures of the tree at root; prints the counts (with summary the back edges too) unless quiet."""
    try:
        floors = read_floors(root / 'cpp' / 'README.md')
    except Failure as failure:
        return [str(failure)]
    found, unplaced, strays = back_edges(root, floors)
    failures = [f'cpp/{a}/: area on no floor of cpp/README.md' for a in unplaced]
    failures += [f'{f}: a route file stands in cpp/routes/' for f in strays]
    for (file, inc), (number, src, dst) in sorted(found.items()):
        failures.append(f'{file}:{number}: #include "{inc}": {src} may not include {dst} '
                        f'(floor {floors[dst]} is not below floor {floors[src]})')
    try:
        failures += check_cmake(root, floors)
    except Failure as failure:
        failures.append(str(failure))
    failures += [f'{f}:{n}: SQL in a route file: the area that owns the tables runs it' for f, n in route_sql(root)]
    circles = route_circles(root)
    failures += [f'cpp/routes/: route files in a circle: {", ".join(c)}' for c in circles]

    pairs = sorted({(src, dst) for (_, src, dst) in found.values()})
    if summary:
        for src, dst in pairs:
            print(f'{src} -> {dst}: {sum(1 for v in found.values() if v[1:] == (src, dst))} includes')
    if not quiet:
        print(f'{len(pairs)} area-to-area back edges, {len(found)} includes against the floors, '
              f'{len(circles)} circles between route files')
    return failures


# ---------------------------------------------------------------------------------------------------------------
# The self-test: a tree of four areas and the routes floor, then one fault at a time.

GOOD_TREE = {
    'cpp/README.md': '```floors\nbase\nmid\ntop\nroutes\napp\n```\n',
    'cpp/base/b.h': '#pragma once\n',
    'cpp/mid/m.h': '#pragma once\n#include "base/b.h"\n',
    'cpp/mid/m.cpp': '#include "mid/m.h"\n',
    'cpp/top/t.cpp': '#include "mid/m.h"\n#include <QString>\n',
    'cpp/routes/t_routes.h': '#pragma once\n',
    'cpp/routes/t_routes.cpp': '#include "routes/t_routes.h"\n#include "mid/m.h"\n#include "top/t.h"\n',
    'cpp/routes/u_routes.h': '#pragma once\n',
    'cpp/routes/u_routes.cpp': '#include "routes/u_routes.h"\n#include "routes/t_routes.h"\n',
    'cpp/top/t.h': '#pragma once\n',
    'cpp/app/main.cpp': '#include "routes/t_routes.h"\n#include "mid/m.h"\n',
    'CMakeLists.txt': ('# zulvas_area(base DEPS zulvas_app) in a comment is no call\n'
                       'zulvas_area(base DEPS Qt6::Core)\n'
                       'zulvas_area(mid  DEPS zulvas_base\n'
                       '                      Qt6::Sql)\n'
                       'zulvas_area(top  DEPS zulvas_base zulvas_mid)\n'
                       'zulvas_area(routes DEPS zulvas_mid zulvas_top)\n'
                       'zulvas_area(app  DEPS zulvas_top zulvas_routes)\n'),
}

# name -> (changes to the good tree, text a failure must hold; None: the tree must pass)
SELF_TESTS = {
    'good tree passes': ({}, None),
    'include of a higher floor': ({'cpp/base/b.cpp': '#include "mid/m.h"\n'},
                                  'cpp/base/b.cpp:1: #include "mid/m.h": base may not include mid'),
    'include on the same floor': ({'cpp/README.md': '```floors\nbase\nmid side\ntop\nroutes\napp\n```\n',
                                   'cpp/side/s.h': '', 'cpp/mid/m.cpp': '#include "mid/m.h"\n#include "side/s.h"\n'},
                                  'cpp/mid/m.cpp:2: #include "side/s.h": mid may not include side'),
    'route file included below app': ({'cpp/top/t.cpp': '#include "routes/t_routes.h"\n'},
                                      'cpp/top/t.cpp:1: #include "routes/t_routes.h": top may not include routes'),
    'route file in an area folder': ({'cpp/top/u_routes.cpp': '#include "mid/m.h"\n'},
                                     'cpp/top/u_routes.cpp: a route file stands in cpp/routes/'),
    'routes folder on no floor': ({'cpp/README.md': '```floors\nbase\nmid\ntop\napp\n```\n'},
                                  'cpp/routes/: area on no floor'),
    'routes library missing': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'zulvas_area(routes DEPS zulvas_mid zulvas_top)\n', '')}, 'no zulvas_area(routes)'),
    'two route files in a circle': ({'cpp/routes/t_routes.cpp': '#include "routes/t_routes.h"\n'
                                                                '#include "routes/u_routes.h"\n'},
                                    'cpp/routes/: route files in a circle: t_routes, u_routes'),
    'three route files in a circle through a header': ({
        'cpp/routes/v_routes.h': '#pragma once\n#include "routes/u_routes.h"\n',
        'cpp/routes/t_routes.h': '#pragma once\n#include "routes/v_routes.h"\n'},
        'cpp/routes/: route files in a circle: t_routes, u_routes, v_routes'),
    'query object in a route file': ({'cpp/routes/t_routes.cpp': GOOD_TREE['cpp/routes/t_routes.cpp'] +
                                      'void f() { QSqlQuery q(db); }\n'},
                                     'cpp/routes/t_routes.cpp:4: SQL in a route file'),
    'statement in a route header': ({'cpp/routes/t_routes.h': '#pragma once\nVyrnStatement s;\n'},
                                    'cpp/routes/t_routes.h:2: SQL in a route file'),
    'sqlite call in a route file': ({'cpp/routes/u_routes.cpp': '#include "routes/u_routes.h"\n'
                                                                'int n = sqlite3_changes(db);\n'},
                                    'cpp/routes/u_routes.cpp:2: SQL in a route file'),
    'SQL text in a route file': ({'cpp/routes/t_routes.cpp': GOOD_TREE['cpp/routes/t_routes.cpp'] +
                                  'const char* q = "UPDATE task SET state=1";\n'},
                                 'cpp/routes/t_routes.cpp:4: SQL in a route file'),
    'SQL text outside the routes passes': ({'cpp/top/t.cpp': '#include "mid/m.h"\nconst char* q = "SELECT 1";\n'},
                                           None),
    'directory on no floor': ({'cpp/stray/s.cpp': ''}, 'cpp/stray/: area on no floor'),
    'area linking its own floor': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'zulvas_area(top  DEPS zulvas_base zulvas_mid)', 'zulvas_area(top  DEPS zulvas_base zulvas_top)')},
        'CMakeLists.txt:5: zulvas_area(top) lists zulvas_top'),
    'area linking a higher floor on a continued line': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'Qt6::Sql)', 'Qt6::Sql zulvas_top)')}, 'CMakeLists.txt:4: zulvas_area(mid) lists zulvas_top'),
    'area linking the routes library': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'zulvas_area(top  DEPS zulvas_base zulvas_mid)', 'zulvas_area(top  DEPS zulvas_mid zulvas_routes)')},
        'zulvas_area(top) lists zulvas_routes'),
    'routes library linking app': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'zulvas_area(routes DEPS zulvas_mid zulvas_top)', 'zulvas_area(routes DEPS zulvas_top zulvas_app)')},
        'zulvas_area(routes) lists zulvas_app'),
    'repeated linking': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'] +
                          'set_property(TARGET zulvas_mid PROPERTY LINK_INTERFACE_MULTIPLICITY 2)\n'},
                         'CMakeLists.txt:8: LINK_INTERFACE_MULTIPLICITY'),
    'area with no library': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'].replace(
        'zulvas_area(top  DEPS zulvas_base zulvas_mid)\n', '')}, 'no zulvas_area(top)'),
    'library of no floor': ({'CMakeLists.txt': GOOD_TREE['CMakeLists.txt'] + 'zulvas_area(ghost DEPS zulvas_base)\n'},
                            'CMakeLists.txt:8: zulvas_area(ghost): area on no floor'),
}


def self_test():
    wrong = []
    for name, (changes, expected) in SELF_TESTS.items():
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for rel, text in {**GOOD_TREE, **changes}.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text, encoding='utf-8')
            failures = [f.replace(f'{root}/', '') for f in check(root, quiet=True)]
        if expected is None and failures:
            wrong.append(f'{name}: expected no failure, got {failures}')
        elif expected is not None and not any(expected in f for f in failures):
            wrong.append(f'{name}: expected a failure holding "{expected}", got {failures}')
        else:
            print(f'ok: {name}')
    for w in wrong:
        print(f'SELF-TEST FAILED: {w}')
    return 1 if wrong else 0


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', type=Path, default=here.parent.parent)
    parser.add_argument('--summary', action='store_true', help='print the area-to-area back edges')
    parser.add_argument('--self-test', action='store_true', help='run the check over made-up trees, good and bad')
    args = parser.parse_args()
    if args.self_test:
        return self_test()

    failures = check(args.root, args.summary)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
