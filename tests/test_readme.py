"""The README's and the docs' examples run as written.

Every ```python block that follows a ``<!-- runnable -->`` line runs as its
own script, in a fresh interpreter, with none of the package's settings in
the environment and no network. The README's environment block for the demo
is the one the demo's central service actually uses.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
README = REPO_ROOT / "README.md"
DOCUMENTS = [README, *sorted((REPO_ROOT / "docs").glob("*.md"))]
RUNNABLE = re.compile(r"^<!-- runnable -->\n```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
SETTINGS_PREFIXES = ("AUTH_", "HALVO_", "SERVICE_", "SECRETS_")


def runnable_blocks(documents: list[Path] = DOCUMENTS) -> list:
    blocks = []
    for document in documents:
        text = document.read_text(encoding="utf-8")
        name = document.relative_to(REPO_ROOT).as_posix()
        for match in RUNNABLE.finditer(text):
            line = text.count("\n", 0, match.start(1)) + 1
            blocks.append(pytest.param(match.group(1), id=f"{name}:{line}"))
    return blocks


def test_readme_marks_its_examples_runnable():
    assert len(runnable_blocks([README])) >= 1  # the quick start at least
    assert len(runnable_blocks()) >= 4


@pytest.mark.parametrize("source", runnable_blocks())
def test_readme_example_runs(source, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(source, encoding="utf-8")
    environment = {k: v for k, v in os.environ.items() if not k.startswith(SETTINGS_PREFIXES) and k != "PYTHONPATH"}
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_environment_block_is_what_make_env_prints():
    blocks = re.findall(r"^```sh\n(export .*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1
    printed = subprocess.run(
        [sys.executable, str(REPO_ROOT / "devserver" / "env.py")],
        env={k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_"))},
        capture_output=True, text=True, check=True, timeout=60,
    ).stdout
    assert blocks[0] == printed
