"""Summarises valgrind memcheck logs and says which errors are ours.

Usage: python valgrind_report.py LOG_DIR

An error (invalid read or write, conditional jump on uninitialised memory,
invalid free, definitely lost block, ...) is attributed to this project when
a frame of its stack, or of the stack that created the uninitialised value
(--track-origins), lies in one of our extension modules.

One family is the interpreter's own and is recognised by its origin: when
CPython 3.11 builds an int whose value is zero (int.from_bytes(), int("0"),
x & y, ...), it allocates one digit, leaves it unset, and reads it multiplied
by the size 0 to pick the cached small integer 0 (so the result is right);
memcheck cannot know that 0 * x is defined, and follows that small integer
wherever it goes (imports read .pyc headers with int.from_bytes, so it goes
everywhere). Errors whose uninitialised value was created by _PyLong_New,
with none of our frames on that stack, are counted apart.

Exit status 1 when any error is ours, 0 otherwise.
"""

import re
import sys
from pathlib import Path

OURS = re.compile(r"halvo_auth_sdk/|extension_support/|halvo::|/(keystash|halvo_routes|middleware)\.cpython")
PID_PREFIX = re.compile(r"^==\d+== ?")
SUMMARY = re.compile(r"ERROR SUMMARY: (\d+) errors from (\d+) contexts \(suppressed: (\d+) from (\d+)\)")
DEFINITELY = re.compile(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks")


def blocks(text):
    """The error blocks of a log (runs of lines between blank lines), each
    with the origin block that --track-origins adds after it."""
    found = []
    block = []
    for raw in text.splitlines() + [""]:
        line = PID_PREFIX.sub("", raw)
        if line.strip():
            block.append(line)
            continue
        if block:
            if block[0].lstrip().startswith("Uninitialised value was created") and found:
                found[-1] = found[-1] + block
            else:
                found.append(block)
        block = []
    return found


INTERPRETER_ORIGIN = re.compile(r"_PyLong_New \(longobject\.c")


def interpreter_false_positive(block):
    origin = [i for i, line in enumerate(block) if "Uninitialised value was created" in line]
    if not origin:
        return False
    origin_lines = block[origin[0]:]
    return any(INTERPRETER_ORIGIN.search(line) for line in origin_lines[:4]) and not any(
        OURS.search(line) for line in origin_lines
    )


def is_error(block):
    head = block[0]
    return (
        head.startswith(("Invalid ", "Conditional jump", "Use of uninitialised", "Syscall param", "Mismatched free",
                         "Source and destination overlap", "Argument 'size'"))
        or "are definitely lost" in head
        or "bytes in" in head and "definitely lost" in head
    )


def main(log_dir):
    files = sorted(Path(log_dir).glob("memcheck.*.log"))
    ours, others = [], {}
    errors = contexts = suppressed = 0
    lost_bytes = 0
    for path in files:
        text = path.read_text(errors="replace")
        for match in SUMMARY.finditer(text):
            errors += int(match.group(1))
            contexts += int(match.group(2))
            suppressed += int(match.group(3))
        for match in DEFINITELY.finditer(text):
            lost_bytes += int(match.group(1).replace(",", ""))
        for block in blocks(text):
            if not is_error(block):
                continue
            if interpreter_false_positive(block):
                others["interpreter: unset digit of a zero int (CPython 3.11)"] = others.get(
                    "interpreter: unset digit of a zero int (CPython 3.11)", 0) + 1
            elif any(OURS.search(line) for line in block):
                ours.append((path.name, block))
            else:
                kind = re.sub(r"\d[\d,]*", "N", block[0])
                others[kind] = others.get(kind, 0) + 1
    print(f"valgrind logs: {len(files)} process(es) in {log_dir}")
    print(f"errors reported: {errors} from {contexts} contexts (suppressed: {suppressed}); "
          f"definitely lost in all: {lost_bytes} bytes")
    print(f"errors involving halvo_auth_sdk: {len(ours)}")
    for name, block in ours:
        print(f"--- {name}")
        print("\n".join(block[:40]))
    if others:
        print("errors outside our code:")
        for kind, count in sorted(others.items()):
            print(f"  {count:5d}  {kind}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
