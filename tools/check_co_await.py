"""Finds `co_await` inside a conditional expression (`a ? co_await x : y`).

g++ 12 miscompiles such code (values destroyed twice, garbage reference
counts), so the native sources must write it as if/else instead. Exits with
status 1 and lists the offending statements when it finds one.
"""
import pathlib
import re
import sys

STRING_OR_COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'', re.S)


def offending_statements(source: str):
    code = STRING_OR_COMMENT.sub(lambda m: " " * len(m.group(0)), source)
    start = 0
    for match in re.finditer(r"[;{}]", code):
        statement = code[start:match.start()]
        if "co_await" in statement and re.search(r"\?(?!\?)", statement):
            line = code.count("\n", 0, start + len(statement) - len(statement.lstrip())) + 1
            yield line, " ".join(statement.split())
        start = match.end()


def main(paths):
    found = False
    for root in paths:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in {".cpp", ".hpp", ".h"}:
                continue
            for line, statement in offending_statements(path.read_text()):
                found = True
                print(f"{path}:{line}: co_await inside a conditional expression: {statement}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
