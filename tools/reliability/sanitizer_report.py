"""Reads the sanitizer log files of a run and says which reports are ours.

Usage: python sanitizer_report.py LOG_DIR

Every process of the run (pytest and the subprocesses that tests start) writes
its AddressSanitizer / LeakSanitizer / UndefinedBehaviorSanitizer reports to
LOG_DIR/<tool>.<pid>. A report is attributed to this project when one of the
frames of its stack lies in our extension modules (their shared objects or
sources); reports whose stacks lie wholly in the interpreter or in other
libraries are counted and listed by kind but do not fail the run.

Exit status 0 when no report is ours, 1 otherwise.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

OURS = re.compile(r"halvo_auth_sdk/|extension_support/|halvo::|\(anonymous namespace\)::(guard|bootstrap|list_routes)")
ERROR_HEAD = re.compile(r"^==\d+==ERROR: (AddressSanitizer|LeakSanitizer): (.*)$")
LEAK_HEAD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
UBSAN_HEAD = re.compile(r"^(.*?):(\d+):(\d+): runtime error: (.*)$")
# The runtime's own failures ("CHECK failed", deadly signals) are reports too.
RUNTIME_HEAD = re.compile(r"^(?:==\d+==)?(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer):? (CHECK failed|DEADLYSIGNAL|.*SEGV).*$")


def split_reports(text: str) -> list[tuple[str, list[str]]]:
    """(kind, lines) for each report: one per ASan error, per leak block, per UBSan error."""
    reports: list[tuple[str, list[str]]] = []
    current: list[str] | None = None
    kind = ""
    for line in text.splitlines():
        head = ERROR_HEAD.match(line)
        leak = LEAK_HEAD.match(line)
        ubsan = UBSAN_HEAD.match(line)
        runtime = None if (head or leak or ubsan) else RUNTIME_HEAD.match(line)
        if head and head.group(1) == "LeakSanitizer":
            current = None  # the leak blocks that follow are the reports
            continue
        if head or leak or ubsan or runtime:
            if runtime:
                kind = f"{runtime.group(1)}: {runtime.group(2)}"
            elif head:
                kind = "AddressSanitizer: " + head.group(2).split(" on ")[0]
            elif leak:
                kind = f"LeakSanitizer: {leak.group(1).lower()} leak"
            else:
                kind = "UndefinedBehaviorSanitizer: " + ubsan.group(4)
            current = [line]
            reports.append((kind, current))
            continue
        if current is not None:
            if line.startswith("SUMMARY:") or line.startswith("=="):
                current = None
            else:
                current.append(line)
    return reports


def main(log_dir: str) -> int:
    files = sorted(p for p in Path(log_dir).glob("*") if p.is_file())
    ours: list[tuple[Path, str, list[str]]] = []
    others: dict[str, int] = {}
    for path in files:
        for kind, lines in split_reports(path.read_text(errors="replace")):
            if any(OURS.search(line) for line in lines[1:]) or OURS.search(lines[0]):
                ours.append((path, kind, lines))
            else:
                others[kind] = others.get(kind, 0) + 1
    print(f"sanitizer logs: {len(files)} file(s) in {log_dir}")
    print(f"reports attributable to halvo_auth_sdk: {len(ours)}")
    for path, kind, lines in ours:
        print(f"--- {path.name}: {kind}")
        print("\n".join(lines[:60]))
    if others:
        print("reports outside our code (interpreter, libraries):")
        for kind, count in sorted(others.items()):
            print(f"  {count:5d}  {kind}")
    else:
        print("reports outside our code: 0")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
