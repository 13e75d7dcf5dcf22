"""The engine's plain C++ parts, without an interpreter or an event loop: the
answer cache (tests/native/answer_cache_check.cpp) and the resilience
building blocks (tests/native/resilience_check.cpp), built with CMake and run
here."""

from __future__ import annotations

import pathlib
import shutil
import subprocess

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent / "native"


@pytest.fixture(scope="module")
def checks(tmp_path_factory) -> pathlib.Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("native")
    for command in ([cmake, "-S", str(NATIVE), "-B", str(build)], [cmake, "--build", str(build)]):
        result = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
    return build


def test_the_answer_cache_keeps_its_bounds_recency_and_expiry(checks):
    result = subprocess.run([str(checks / "answer_cache_check")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "all checks passed"


def test_the_breaker_estimate_log_gate_and_backoff_keep_their_rules(checks):
    result = subprocess.run([str(checks / "resilience_check")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "all checks passed"
