#!/usr/bin/env python3
"""Runs the shell commands of docs/api.md, as a reader would paste them, against a running local stack, and
compares what they print with the sample answers the page shows beside them.

Usage: api_doc_commands.py <page> <front URL> <bootstrap password> <work folder>

Every ```sh block of the page up to its two-node section runs, in page order, in one bash process (so the
variables and helpers of one block serve the next), in <work folder>. A block right after a line
"<!-- api-doc-skip: <why> -->" is left out (it needs something the local stack does not have). A ```python
block whose first comment names a file ("# merkle.py …") is written to that file first, as the page tells the
reader to. The page's placeholders "<bootstrap password>" and the example front URL are filled in.

A sample answer is a comment in a block ("# {...}", "# \"approved\"", "# HTTP/1.1 409 …" with header lines, or a
status code alone, "# 201", which the block prints on a line of its own)
or a ```json block that follows the block it answers. Each must match something the block printed: every member
the sample names is there, with the same value where the value is a fixed word (a state, a code, a boolean, a small
count), and of the same kind where it is an example value (ids, sizes, "…"). A block without an error sample must
print no error envelope nor leave one in a JSON file it writes, and the digests a block prints with sha256sum must
all be equal.

Between the page's blocks the test adds one of its own: right after the first task is created, a second task of
the same sender, so that finding "the" task by anything but its id picks the wrong one.
"""
import json
import os
import re
import subprocess
import sys

EXAMPLE_URL = "http://127.0.0.1:18080"
ENUM_WORD = re.compile(r"^[a-z][a-z0-9_.:\-]*$")
HEADING = re.compile(r"^## (\d+)\.")
SKIP = re.compile(r"^<!-- api-doc-skip: (.+) -->\s*$")
LAST_SECTION = 12  # the two-node section needs a second stack

DECOY = r'''
head -c 4096 /dev/urandom > decoy.bin
api "$ALICE" /api/v2/transfers/outbound-transfers/create "{\"recipients\":[\"bob\"],\"subject\":\"Decoy\",
  \"approverUsernames\":[\"carol\"],\"fileList\":{\"fileCnt\":1,\"totalSize\":4096,
  \"fileList\":[{\"name\":\"decoy.bin\",\"size\":4096,\"hashScheme\":\"chunk-merkle-v1\"}]}}" > decoy.json
jq -e '.data.taskId' decoy.json
'''


class Ellipsis_:
    pass


ELLIPSIS = Ellipsis_()


class SampleParser:
    """The page's sample JSON: JSON with "…" standing for left-out members, elements or text."""

    def __init__(self, text):
        self.s, self.i = text, 0

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in " \t\r\n":
            self.i += 1

    def value(self):
        self.ws()
        c = self.s[self.i]
        if c == "{":
            return self.obj()
        if c == "[":
            return self.arr()
        if c == '"':
            return self.string()
        if c == "…":
            self.i += 1
            return ELLIPSIS
        m = re.compile(r"-?\d+(\.\d+)?|true|false|null").match(self.s, self.i)
        if not m:
            raise ValueError("unreadable sample at: " + self.s[self.i:self.i + 30])
        self.i = m.end()
        return json.loads(m.group(0))

    def string(self):
        m = re.compile(r'"((?:[^"\\]|\\.)*)"').match(self.s, self.i)
        if not m:
            raise ValueError("unterminated string in sample")
        self.i = m.end()
        return json.loads(m.group(0))

    def obj(self):
        self.i += 1
        out = {}
        while True:
            self.ws()
            if self.s[self.i] == "}":
                self.i += 1
                return out
            if self.s[self.i] == "…":
                self.i += 1
            else:
                key = self.string()
                self.ws()
                if self.s[self.i] != ":":
                    raise ValueError("no ':' after %r in sample" % key)
                self.i += 1
                out[key] = self.value()
            self.ws()
            if self.s[self.i] == ",":
                self.i += 1

    def arr(self):
        self.i += 1
        out = []
        while True:
            self.ws()
            if self.s[self.i] == "]":
                self.i += 1
                return out
            v = self.value()
            if v is not ELLIPSIS:
                out.append(v)
            self.ws()
            if self.s[self.i] == ",":
                self.i += 1


def parse_sample(text):
    p = SampleParser(text)
    v = p.value()
    p.ws()
    if p.i != len(p.s):
        raise ValueError("text after the sample: " + p.s[p.i:p.i + 30])
    return v


def mismatch(sample, actual, path="$"):
    """None when actual has everything the sample shows, else where it differs."""
    if sample is ELLIPSIS:
        return None
    if isinstance(sample, dict):
        if not isinstance(actual, dict):
            return "%s: expected an object, got %s" % (path, json.dumps(actual)[:80])
        for k, v in sample.items():
            if k not in actual:
                return "%s: no member %r" % (path, k)
            why = mismatch(v, actual[k], path + "." + k)
            if why:
                return why
        return None
    if isinstance(sample, list):
        if not isinstance(actual, list):
            return "%s: expected an array" % path
        for j, v in enumerate(sample):
            if not any(mismatch(v, a) is None for a in actual):
                return "%s[%d]: no element like %s" % (path, j, json.dumps(v, default=str)[:80])
        return None
    if isinstance(sample, bool):
        return None if actual is sample else "%s: expected %s, got %s" % (path, json.dumps(sample), json.dumps(actual))
    if isinstance(sample, (int, float)):
        if isinstance(actual, bool) or not isinstance(actual, (int, float)):
            return "%s: expected a number, got %s" % (path, json.dumps(actual))
        if isinstance(sample, int) and abs(sample) < 1000 and actual != sample:
            return "%s: expected %s, got %s" % (path, sample, actual)
        return None
    if sample is None:
        return None if actual is None else "%s: expected null" % path
    # A string: a fixed word is compared, an example value only needs to be there.
    if "…" not in sample and ENUM_WORD.match(sample):
        return None if actual == sample else "%s: expected %r, got %s" % (path, sample, json.dumps(actual)[:80])
    return None if isinstance(actual, (str, int, float)) else "%s: expected a value, got %s" % (path, actual)


def json_values(text):
    """Every JSON value printed at the top level of text (objects and strings that start a line, follow a space or
    follow another value printed without a newline), in order."""
    dec = json.JSONDecoder()
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c in '{["' and (i == 0 or text[i - 1] in " \t\n}]"):
            try:
                v, end = dec.raw_decode(text, i)
                out.append(v)
                i = end
                continue
            except ValueError:
                pass
        i += 1
    return out


class Block:
    def __init__(self, section, line, kind, text, skip):
        self.section, self.line, self.kind, self.text, self.skip = section, line, kind, text, skip
        self.samples = []  # (line, kind, payload)


def read_page(path):
    blocks, section, skip, fence = [], 0, None, None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, line in enumerate(lines, 1):
        if fence is not None:
            if line.strip().startswith("```"):
                blocks.append(Block(section, fence[0], fence[1], "\n".join(fence[2]), fence[3]))
                fence = None
            else:
                # A block inside a list item is indented as far as its fence.
                fence[2].append(line[fence[4]:] if line[:fence[4]].strip() == "" else line)
            continue
        m = HEADING.match(line)
        if m:
            section = int(m.group(1))
        if line.strip().startswith("```"):
            indent = len(line) - len(line.lstrip())
            fence = (n, line.strip()[3:].strip(), [], skip, indent)
            skip = None
            continue
        m = SKIP.match(line)
        if m:
            skip = m.group(1)
        elif line.strip():
            skip = None
    return [b for b in blocks if 0 < b.section <= LAST_SECTION or (b.section == 0 and b.kind == "sh")]


def samples_in(block):
    """The comment samples of a sh block: a comment line opening a JSON value, a quoted word or an HTTP status
    line, with the comment lines that continue it."""
    out, lines, j = [], block.text.split("\n"), 0
    while j < len(lines):
        m = re.match(r"^\s*#\s?(.*)$", lines[j])
        body = m.group(1).strip() if m else ""
        if m and re.match(r"^\d{3}$", body):
            out.append((block.line + j + 1, "code", body))
        elif m and (body.startswith("{") or body.startswith('"') or body.startswith("HTTP/")):
            start, parts = j, [body]
            j += 1
            while j < len(lines):
                m2 = re.match(r"^\s*#\s(.*)$", lines[j])
                if not m2 or m2.group(1).lstrip().startswith(("{", "HTTP/")) and parts[-1].endswith("}"):
                    break
                parts.append(m2.group(1).strip())
                j += 1
            if parts[0].startswith("HTTP/"):
                out.append((block.line + start + 1, "http", parts))
            else:
                out.append((block.line + start + 1, "json", " ".join(parts)))
            continue
        j += 1
    return out


def main():
    page, url, password, work = sys.argv[1:5]
    blocks = read_page(page)
    runs, failures = [], []
    for b in blocks:
        if b.kind == "sh":
            if b.skip:
                print("skipped block at line %d: %s" % (b.line, b.skip))
                continue
            b.samples = samples_in(b)
            runs.append(b)
        elif b.kind == "json" and runs and runs[-1].section == b.section and not b.skip:
            runs[-1].samples.append((b.line, "json", b.text))
        elif b.kind == "python":
            m = re.search(r"^# (\S+\.py)\b", b.text, re.M)
            if m:
                with open(os.path.join(work, m.group(1)), "w") as f:
                    f.write(b.text + "\n")
    if not runs:
        print("FAIL: the page has no shell commands")
        return 1

    script = ["set -u"]
    decoy_added = False
    for k, b in enumerate(runs):
        text = b.text.replace("<bootstrap password>", password).replace(EXAMPLE_URL, url)
        left = re.findall(r"<[a-zA-Z][a-zA-Z ]*>", re.sub(r"#.*", "", text))
        if left:
            failures.append("line %d: the block still holds placeholders %s (fill them or mark it skipped)"
                            % (b.line, ", ".join(sorted(set(left)))))
        # The JSON files a block writes (create.json, share.json …) are its answers too; the marker finds them.
        script.append("touch %s/.mark.%d; sleep 0.01" % (work, k))
        script.append("{\n%s\n} >%s/out.%d 2>%s/err.%d" % (text, work, k, work, k))
        script.append("find %s -maxdepth 1 -name '*.json' -newer %s/.mark.%d > %s/files.%d" % (work, work, k, work, k))
        if not decoy_added and re.search(r"^TASK=", b.text, re.M):
            script.append("{\n%s\n} >%s/decoy.out 2>&1 || echo 'FAIL: the second task was not made' >>%s/decoy.out"
                          % (DECOY, work, work))
            decoy_added = True
    if not decoy_added:
        failures.append("no block sets TASK=: the page no longer names the created task")
    with open(os.path.join(work, "page.sh"), "w") as f:
        f.write("\n".join(script) + "\n")
    rc = subprocess.run(["bash", os.path.join(work, "page.sh")], cwd=work, timeout=900).returncode
    if rc != 0:
        failures.append("the page's commands ended with exit status %d" % rc)
    if decoy_added:
        with open(os.path.join(work, "decoy.out")) as f:
            decoy = f.read()
        if "FAIL" in decoy:
            failures.append("the test's second task could not be created: " + decoy[:300])

    for k, b in enumerate(runs):
        if not os.path.exists(os.path.join(work, "files.%d" % k)):
            failures.append("block at line %d did not run: the page's commands stopped before it" % b.line)
            continue
        # A block that prints a file's bytes is read no further than its head.
        with open(os.path.join(work, "out.%d" % k), encoding="utf-8", errors="replace") as f:
            out = f.read(1 << 20)
        with open(os.path.join(work, "err.%d" % k), encoding="utf-8", errors="replace") as f:
            err = f.read()
        where = "block at line %d" % b.line
        printed = json_values(out)
        wants_error = False
        for line, kind, payload in b.samples:
            if kind == "code":
                if not re.search(r"^%s$" % payload, out, re.M):
                    failures.append("%s: the status %s of the sample at line %d is not what it printed: %s"
                                    % (where, payload, line, out[:300]))
                continue
            if kind == "http":
                status = re.match(r"HTTP/\S+ (\d{3})", payload[0])
                got = re.findall(r"^HTTP/\S+ (\d{3})", out, re.M)
                if status and status.group(1) not in got:
                    failures.append("%s, sample at line %d: status %s expected, the server answered %s"
                                    % (where, line, status.group(1), got or "nothing"))
                if status and status.group(1)[0] != "2":
                    wants_error = True
                rest = []
                for p in payload[1:]:
                    h = re.match(r"^([A-Za-z][A-Za-z0-9-]*): (.*)$", p)
                    if h and not rest:
                        value = re.search(r"^%s: *(.*?)\r?$" % re.escape(h.group(1)), out, re.M | re.I)
                        if not value:
                            failures.append("%s, sample at line %d: no %s header" % (where, line, h.group(1)))
                        elif h.group(2).split(":")[0] != value.group(1).split(":")[0]:
                            failures.append("%s, sample at line %d: %s is %r, the page shows %r"
                                            % (where, line, h.group(1), value.group(1), h.group(2)))
                    else:
                        rest.append(p)
                if rest:
                    payload = " ".join(rest)
                    kind = "json"
                else:
                    continue
            try:
                sample = parse_sample(payload)
            except (ValueError, IndexError) as e:
                failures.append("%s: the sample at line %d cannot be read: %s" % (where, line, e))
                continue
            if isinstance(sample, dict) and "err" in sample:
                wants_error = True
            whys = [mismatch(sample, v) for v in printed]
            if not any(w is None for w in whys):
                closest = next((w for w in whys if w), "it printed no JSON")
                failures.append("%s: nothing it printed matches the sample at line %d (%s); it printed: %s%s"
                                % (where, line, closest, out[:600], (" / stderr: " + err[:300]) if err else ""))
        if not wants_error:
            written = []
            with open(os.path.join(work, "files.%d" % k)) as f:
                for name in f.read().split():
                    try:
                        with open(name) as g:
                            written.append(json.load(g))
                    except ValueError:
                        pass  # not JSON: a body the front answered to a PUT
            for v in printed + written:
                if isinstance(v, dict) and "err" in v:
                    failures.append("%s: the server refused a request: %s" % (where, json.dumps(v)[:300]))
        digests = re.findall(r"^([0-9a-f]{64})  \S+$", out, re.M)
        if len(set(digests)) > 1:
            failures.append("%s: the files it compares differ:\n%s" % (where, out))
        if "curl: (" in err:
            failures.append("%s: curl failed: %s" % (where, err[:300]))

    for f in failures:
        print("FAIL: " + f)
    print("%d blocks run, %d failures" % (len(runs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
