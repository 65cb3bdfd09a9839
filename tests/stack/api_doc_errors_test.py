#!/usr/bin/env python3
"""Two tables of docs/api.md against the code.

The error table: every refusal code that the routing layer and the sending
routes (task create, chunk PUT, manifest batch and commit, acknowledgement, resume) can answer is in the table, with
the status the code gives it. A code is found where a refusal is made: a call of refuse/fail/setError/setErr/
jsonErrorResponse whose arguments hold the code's literal. The status is the one the same call names; where the
call names none, the code travels up to a route that answers it with the status the table below gives its file.
Codes ending in "_failed" are server faults, which the table lists as one row.

The letter table of the task list: every one-letter status and stage the code writes into a task or a file row
(UPDATE task / task_file … SET stage='X', status='F', and the letters finalize binds for a file's stage) is explained.

Usage: api_doc_errors_test.py <checkout>
"""
import glob
import re
import sys

# source file -> the status its codes get when the refusal itself names none (None: every refusal names one)
SOURCES = {
    "cpp/http/http_router.cpp": None,
    "cpp/gateway/vyrn_auth_gate.cpp": None,
    "cpp/task/vyrn_task_send.cpp": None,
    "cpp/task/vyrn_task_gateway.cpp": None,
    "cpp/task/vyrn_task_manifest.cpp": None,
    "cpp/upload/vyrn_upload_manifest.cpp": "409",  # the manifest routes answer its codes 409
    "cpp/task/vyrn_task_ack.cpp": "409",
    "cpp/upload/vyrn_chunk_verify.cpp": "409",  # through the acknowledgement: 409, "not_found" 404
    "cpp/task/vyrn_task_resume.cpp": None,
    "cpp/upload/vyrn_manifest_resume.cpp": "409",
}

CALL = re.compile(r"\b(?:refuse|fail|setError|setErr|jsonErrorResponse)\w*\(([^;]*?)\)\s*;", re.S)
CODE = re.compile(r'"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?=[":])')
STATUS = re.compile(r"(?<![\w.])([45]\d\d)(?![\w.])")


def code_statuses(root):
    """code -> {status: [file, ...]} of the scanned sources."""
    found = {}
    for path, default in SOURCES.items():
        try:
            with open("%s/%s" % (root, path), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            print("FAIL: %s is gone; update this test's list of the sending routes' sources" % path)
            sys.exit(1)
        # Comments name codes without answering them.
        text = re.sub(r"//[^\n]*", "", text)
        # A code compared with, not answered: "err.contains(\"not_found\") ? 404 : 409".
        text = re.sub(r'(?:contains|startsWith|endsWith)\(\s*QLatin1String\("[^"]*"\)\s*\)', "", text)
        text = re.sub(r'==\s*QLatin1String\("[^"]*"\)', "", text)
        # Codes kept in named constants: const QString kPreScanUnavailable = QStringLiteral("…");
        constants = dict(re.findall(
            r'\b(k[A-Z]\w*)\s*(?:=|\()\s*QStringLiteral\(\s*"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)"', text))
        calls = 0
        for m in CALL.finditer(text):
            args = m.group(1)
            codes = CODE.findall(args) + [constants[n] for n in re.findall(r"\b(k[A-Z]\w*)\b", args) if n in constants]
            if not codes:
                continue
            calls += 1
            statuses = STATUS.findall(args)
            if not statuses:
                if default is None:
                    continue  # a code handed on to a refusal that names its status
                statuses = [default]
            for code in codes:
                if code.endswith("_failed"):
                    continue
                for status in statuses:
                    if status == "500":
                        continue
                    if default and not STATUS.findall(args) and "not_found" in code:
                        status = "404"
                    found.setdefault(code, {}).setdefault(status, []).append(path)
        if calls == 0:
            print("FAIL: no refusal found in %s: the scan no longer reads it" % path)
            sys.exit(1)
    return found


def page_table(root):
    """code -> statuses of the rows of the page's error table; a code ending in "…" stands for its prefix."""
    with open("%s/docs/api.md" % root, encoding="utf-8") as f:
        text = f.read()
    start = text.find("\n## 12. Errors")
    end = text.find("\n## 13.", start)
    if start < 0 or end < 0:
        print("FAIL: docs/api.md has no section '## 12. Errors' before '## 13.'")
        sys.exit(1)
    table = {}
    for line in text[start:end].split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not re.match(r"^\d{3}\b", cells[0]):
            continue
        statuses = re.findall(r"\b\d{3}\b", cells[0])
        for code in re.findall(r"`([a-z_…][a-z0-9_…]*)(?::[^`]*)?`", cells[1]):
            table.setdefault(code, set()).update(statuses)
    return table


def page_statuses(table, code):
    out = set(table.get(code, set()))
    for pattern, statuses in table.items():
        if pattern.endswith("…") and code.startswith(pattern[:-1]):
            out |= statuses
    return out


def written_letters(root):
    """(row, column) -> letters the code writes, row "task" or "file", column "status" or "stage"."""
    out = {}
    for path in glob.glob("%s/cpp/**/*.cpp" % root, recursive=True) + glob.glob("%s/cpp/**/*.h" % root, recursive=True):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in re.finditer(r'UPDATE (task|task_file) SET ((?:[^"]|"\s*")*)', text):
            sets = m.group(2).split(" WHERE ")[0]
            for column, letter in re.findall(r"\b(stage|status)\s*=\s*'([A-Z])'", sets):
                out.setdefault(("file" if m.group(1) == "task_file" else "task", column), set()).add(letter)
    # A finalized file's stage is bound, not written in the statement: the letters the finalize picks from.
    with open("%s/cpp/task/vyrn_task_finalize.cpp" % root, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"const QString stage = ([^;]*);", text)
    if not m:
        print("FAIL: cpp/task/vyrn_task_finalize.cpp no longer picks a finalized file's stage where this test looks")
        sys.exit(1)
    out.setdefault(("file", "stage"), set()).update(re.findall(r'QStringLiteral\("([A-Z])"\)', m.group(1)))
    return out


def page_letters(root):
    """(row, column) -> letters of the page's table of task and file letters."""
    with open("%s/docs/api.md" % root, encoding="utf-8") as f:
        text = f.read()
    out, group = {}, None
    for line in text.split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            group = None if not line.startswith("|") else group
            continue
        head = re.match(r"^(task|file) `(status|stage)`$", cells[0])
        if head:
            group = (head.group(1), head.group(2))
        elif cells[0]:
            group = None
        letter = re.match(r"^`([A-Z])`$", cells[1])
        if group and letter:
            out.setdefault(group, set()).add(letter.group(1))
    return out


def check_letters(root):
    written, listed = written_letters(root), page_letters(root)
    missing = []
    for key in sorted(written):
        for letter in sorted(written[key] - listed.get(key, set())):
            missing.append("%s %s '%s'" % (key[0], key[1], letter))
    for m in missing:
        print("FAIL: docs/api.md's table of task and file letters does not explain the " + m)
    print("%d letters the code writes checked, %d missing from the page"
          % (sum(len(v) for v in written.values()), len(missing)))
    return len(missing)


def main():
    root = sys.argv[1]
    letters_missing = check_letters(root)
    found = code_statuses(root)
    table = page_table(root)
    if len(table) < 10:
        print("FAIL: the page's error table has %d codes: it was not read" % len(table))
        return 1
    missing = []
    for code in sorted(found):
        listed = page_statuses(table, code)
        for status, paths in sorted(found[code].items()):
            if status not in listed:
                missing.append("%s %s (from %s)%s" % (status, code, paths[0],
                                                       "; the page lists it with %s" % ", ".join(sorted(listed))
                                                       if listed else ""))
    for m in missing:
        print("FAIL: docs/api.md section 12 lacks " + m)
    print("%d codes of the sending routes checked, %d missing from the page" % (len(found), len(missing)))
    return 1 if missing or letters_missing else 0


if __name__ == "__main__":
    sys.exit(main())
