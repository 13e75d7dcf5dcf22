"""A user's own project, written from the README alone: the service of "Who
is calling", the ``conftest.py`` and the tests of "Testing your service",
each block saved under the file name it is marked with, then run with
pytest in a folder of their own, away from this repository, with none of
the package's settings in the environment.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
FILE_BLOCK = re.compile(r"^<!-- file: (\S+) -->\n```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
SETTINGS_PREFIXES = ("AUTH_", "HALVO_", "SERVICE_", "SECRETS_")


def test_the_readmes_service_and_its_tests_pass_as_a_user_runs_them(tmp_path):
    files = dict(FILE_BLOCK.findall(README.read_text(encoding="utf-8")))
    assert {"service.py", "conftest.py", "test_service.py"} <= set(files)
    for name, source in files.items():
        (tmp_path / name).write_text(source, encoding="utf-8")
    environment = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(SETTINGS_PREFIXES) and k not in ("PYTHONPATH", "PYTEST_ADDOPTS")
    }
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "error::RuntimeWarning"],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=180,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"\b2 passed\b", result.stdout), result.stdout
