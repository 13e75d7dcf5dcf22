"""Rules the native sources must keep (checked on the sources, not the build)."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECK = ROOT / "tools" / "check_co_await.py"


def test_no_co_await_inside_conditional_expression():
    result = subprocess.run([sys.executable, str(CHECK), str(ROOT / "src")], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "snippet, flagged",
    [
        ("ref r = ok ? co_await await_object(a) : none();", True),
        ("ref r = ok\n ? none()\n : co_await await_object(a);", True),
        ("if (ok) { r = co_await await_object(a); } else { r = none(); }", False),
        ('say("why?"); co_await await_object(a);', False),
        ("// ok ? co_await x : y\nco_await await_object(a);", False),
    ],
)
def test_the_check_finds_conditional_co_await(tmp_path, snippet, flagged):
    (tmp_path / "body.cpp").write_text(snippet + "\n")
    result = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    assert (result.returncode == 1) == flagged, result.stdout
