#!/usr/bin/env python3
"""Prints the sanitizer reports of a folder (tsan.<pid>, asan.<pid>, ubsan.<pid>, as log_path writes them) that
have a frame in the project's own sources, each distinct one once, and counts the others.

    project_reports.py <reports folder>

Exit status 0 when none has a project frame, 1 when one has."""
import collections
import os
import re
import sys

# A frame in the project's own sources: an area, the tests, the libraries beside the server. The compiler cache
# makes the paths in the debug information relative to the build folder, so a frame is matched by its folder.
PROJECT = re.compile(r"(?:^|[/ ])(?:\.\./)*(?:cpp|tests|xqmapi|pelkoukey|bench)/[^ :]+\.(?:c|cc|cpp|h|hpp):\d+")
# The harness's own wrappers stand in every stack that passes through Qt's locks: they are not the finding.
HARNESS = ("sanitizer_harness/tsan_clone.c", "sanitizer_harness/tsan_qt_sync.cpp")
FRAME = re.compile(r"^\s*#\d+ ")
START = re.compile(r"^(WARNING: ThreadSanitizer:|==\d+==ERROR: (?:Address|Leak)Sanitizer:|.*: runtime error: )")
# Stacks that only say where something came from (a heap block, a thread, a mutex): a report counts by the frames
# of what happened (the accesses, the lock, the error itself).
CONTEXT = re.compile(r"^\s*(?:Location is|Thread T\d+ .*created by|Mutex M\d+ .*created at|previously allocated by|"
                     r"allocated by thread)")


# The libraries that are not instrumented, and the sanitizers' own runtime. A race whose every access starts in one
# of the former is between two accesses of that library's own memory (Qt's event queues, its thread data) which it
# orders in ways ThreadSanitizer does not see; the project frames of such a report are only its callers.
RUNTIME = re.compile(r"\((?:libtsan|libasan|libubsan|liblsan)\.so[^)]*\)\s*$")
SYSTEM = re.compile(r"\((?:libQt6|libglib|libgio|libgobject|libc\.so|libstdc\+\+|libm\.so|libsqlite3|libssl|libcrypto|"
                    r"libz\.so|libpthread|ld-linux|libgcc_s|libicu|libpcre|libsystemd|libdbus)[^)]*\)\s*$")
ACCESS = re.compile(r"^\s*(?:Previous )?(?:atomic )?(?:Read|Write|read|write) of size")


def starts_in_library(stack):
    for line in stack:
        if RUNTIME.search(line):
            continue
        return bool(SYSTEM.search(line))
    return True


FREE = re.compile(r"^\s*#0 (?:free|realloc|operator delete)")
ALLOC = re.compile(r"^\s*#0 (?:malloc|calloc|realloc|posix_memalign|aligned_alloc|operator new)")


def allocated_in_library(stack):
    """A block a library allocated on one of its threads (and handed over inside itself)."""
    return len(stack) > 1 and ALLOC.match(stack[0]) and bool(SYSTEM.search(stack[1]))


def freed_in_library(stack):
    """A block freed inside a library, which dropped its last reference there first."""
    return len(stack) > 1 and FREE.match(stack[0]) and bool(SYSTEM.search(stack[1]))


def inside_libraries(lines):
    if "data race" not in lines[0]:
        return False
    stacks = []
    heads = []
    current = None
    for line in lines[1:]:
        if ACCESS.match(line):
            current = []
            stacks.append(current)
            heads.append(line)
        elif FRAME.match(line):
            if current is not None:
                current.append(line)
        elif line.strip():
            current = None
    if not stacks:
        return False
    if all(starts_in_library(s) for s in stacks):
        return True
    # Implicitly shared Qt data (a QString, a QVariant) let go by two threads: the project's release is an atomic
    # decrement of the reference count, the last one and the free happen inside Qt, whose atomics are not seen.
    # Only an atomic access against such a free is this; a plain access against it is reported.
    # The other way round: a block a library made on its own thread and passed to the project's thread inside
    # itself (a reply's text from Qt's network thread), which the project frees.
    if len(stacks) == 2:
        for freed, other, head in ((stacks[0], stacks[1], heads[1]), (stacks[1], stacks[0], heads[0])):
            if freed_in_library(freed) and "atomic" in head:
                return True
            if FREE.match(freed[0] if freed else "") and allocated_in_library(other):
                return True
    return False


def own_frame(line):
    m = PROJECT.search(line)
    if not m or any(h in line for h in HARNESS):
        return None
    return re.sub(r"^[/ ]?(?:\.\./)*", "", m.group(0))


def split(text):
    current = None
    for line in text.splitlines():
        if START.match(line):
            if current:
                yield current
            current = [line]
        elif current is not None:
            current.append(line)
            if line.startswith("SUMMARY:"):
                yield current
                current = None
    if current:
        yield current


def key_of(lines):
    kind = re.sub(r"\s*\(pid=\d+\)|0x[0-9a-f]+|==\d+==", "", lines[0]).strip()
    own = []
    if "runtime error:" in lines[0]:
        where, _, what = lines[0].partition(": runtime error: ")
        kind = "runtime error: " + re.sub(r"0x[0-9a-f]+|-?\d+", "N", what)
        if own_frame(where):
            own.append(own_frame(where))
    in_context = False
    for line in lines[1:]:
        if CONTEXT.match(line):
            in_context = True
            continue
        if FRAME.match(line):
            frame = None if in_context else own_frame(line)
            if frame and frame not in own:
                own.append(frame)
        elif line.strip():
            in_context = False
    return kind, tuple(own[:4])


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    total = 0
    logs = 0
    found = collections.OrderedDict()
    for name in sorted(os.listdir(folder)):
        if not re.match(r"(?:tsan|asan|ubsan)\.\d+$", name):
            continue
        logs += 1
        with open(os.path.join(folder, name), errors="replace") as f:
            for lines in split(f.read()):
                total += 1
                kind, own = key_of(lines)
                if not own or inside_libraries(lines):
                    continue
                entry = found.setdefault((kind, own), {"count": 0, "logs": [], "text": lines})
                entry["count"] += 1
                if name not in entry["logs"]:
                    entry["logs"].append(name)
    for (kind, own), entry in found.items():
        print("=" * 100)
        print("%s at %s (%d times, in %s)" % (kind, own[0], entry["count"], ", ".join(entry["logs"][:5])))
        print("\n".join(entry["text"]))
    if found:
        print("=" * 100)
    print("sanitize: %d reports in %d process logs under %s; %d with a project frame (%d distinct)"
          % (total, logs, folder, sum(e["count"] for e in found.values()), len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
