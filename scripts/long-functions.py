#!/usr/bin/env python3
"""Lists the functions under cpp/ of at least --min lines (150 by default), longest first.

A function's length counts from the line of its name to the line of its closing brace. The scan matches braces and
skips comments, string and character literals (raw strings too) and preprocessor lines, so a brace in a text never
counts. Namespaces, classes and `extern "C"` blocks are looked into; a brace block at their level is a function when
its head has balanced parentheses and no `=` outside them (a variable's initialiser is not a function). Lambdas and
local classes count as part of the function they stand in.

    scripts/long-functions.py [--min N] [--root DIR]
"""
import argparse
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {'.cpp', '.h', '.hpp', '.cc'}
SCOPE_WORDS = re.compile(r'\b(namespace|class|struct|union)\b')
ENUM_WORD = re.compile(r'\benum\b')
EXTERN_C = re.compile(r'\bextern\s+"C"\s*$')
BODY_QUALIFIERS = {'const', 'noexcept', 'override', 'final', 'mutable', 'volatile', 'try'}
IDENT_TAIL = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*$')
NAME_BEFORE_PAREN = re.compile(r'((?:[A-Za-z_~][A-Za-z0-9_]*\s*::\s*)*~?[A-Za-z_][A-Za-z0-9_]*'
                               r'(?:\s*<[^()]*>)?|operator\s*[^\s(]+(?:\s*\(\s*\))?)\s*$')


def strip_code(text):
    """Returns the text with comments, literals and preprocessor lines blanked; line breaks are kept."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == '#':
            # A directive, with its continuation lines.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append(' \n')
                    i += 2
                    continue
                out.append(' ')
                i += 1
            continue
        if c == '\n':
            out.append(c)
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                out.append(' ')
                i += 1
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(''.join(ch if ch == '\n' else ' ' for ch in text[i:end]))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            close = ')' + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + ''.join('\n' for ch in text[i:end] if ch == '\n'))
            i = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A digit separator (1'000) follows a digit; a character literal does not.
            quote = c
            j = i + 1
            while j < n and text[j] != quote and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(quote + quote)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def matching_brace(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == '{':
            depth += 1
        elif code[k] == '}':
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


def function_name(head):
    """The name of the function whose head (the text before its body) this is, or None."""
    depth = 0
    params_open = None
    for k, ch in enumerate(head):
        if ch == '(':
            if depth == 0 and params_open is None:
                params_open = k
            depth += 1
        elif ch == ')':
            depth -= 1
            if depth < 0:
                return None
        elif ch == '=' and depth == 0 and params_open is None:
            if not re.search(r'operator\s*[=!<>+\-*/%&|^]*$', head[:k]):
                return None
    if depth != 0 or params_open is None:
        return None
    name = NAME_BEFORE_PAREN.search(head[:params_open])
    if not name:
        return None
    return re.sub(r'\s+', '', name.group(1))


def body_brace(code, head_start, brace):
    """Whether the brace at `brace` opens the body of a function whose head starts at head_start, rather than a
    member initialiser's braces in a constructor's initialiser list."""
    before = code[head_start:brace].rstrip()
    word = IDENT_TAIL.search(before)
    if not word or word.group(1) in BODY_QUALIFIERS:
        return True
    # An identifier right before the brace: a member initialiser (x{1}) when an initialiser list is open, a
    # trailing return type (-> T {) otherwise.
    return not re.search(r'\)\s*(?:const\s*|noexcept\s*)*:[^:]', before)


def scan(code, start, end, found):
    """Looks for functions between start and end, at namespace or class level."""
    head_start = start
    k = start
    while k < end:
        ch = code[k]
        if ch in ';}':
            head_start = k + 1
        elif ch == '{':
            head = code[head_start:k]
            close = matching_brace(code, k)
            flat = ' '.join(head.split())
            if EXTERN_C.search(flat) or (SCOPE_WORDS.search(flat) and '(' not in flat.split('{')[0]
                                         and not ENUM_WORD.search(flat)):
                scan(code, k + 1, close, found)
            else:
                name = function_name(head)
                if name and not body_brace(code, head_start, k):
                    # A member initialiser's braces: the head goes on after them.
                    k = close + 1
                    continue
                if name:
                    name_at = head_start + head.find(name.split('::')[0].split('<')[0].lstrip('~'))
                    first = code.count('\n', 0, max(name_at, head_start)) + 1
                    last = code.count('\n', 0, close) + 1
                    found.append((first, last, name))
            k = close + 1
            head_start = k
            continue
        k += 1


def functions_in(path):
    code = strip_code(path.read_text(encoding='utf-8', errors='replace'))
    found = []
    scan(code, 0, len(code), found)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--min', type=int, default=150, help='the fewest lines a listed function has (150)')
    parser.add_argument('--root', default=str(Path(__file__).resolve().parent.parent / 'cpp'),
                        help='the tree to read (cpp/ of this checkout)')
    args = parser.parse_args()
    root = Path(args.root)
    rows = []
    for path in sorted(root.rglob('*')):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        for first, last, name in functions_in(path):
            length = last - first + 1
            if length >= args.min:
                rows.append((length, str(path.relative_to(root.parent)), first, name))
    rows.sort(key=lambda row: (-row[0], row[1], row[2]))
    for length, where, line, name in rows:
        print(f'{length:5d}  {where}:{line}  {name}')
    print(f'{len(rows)} functions of {args.min} lines or more', file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
