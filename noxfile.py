"""The test suite across Python versions and framework versions.

    nox                 # the suite on Python 3.11, 3.12 and 3.13, newest releases
    nox -s oldest       # the suite against the oldest FastAPI/Starlette/httpx we support
    nox -s tests-3.12   # one Python only

Each session builds the package from this tree into its own virtual
environment (under build/nox/) and runs pytest against the installed package.
Extra arguments after ``--`` go to pytest.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import nox

PYTHONS = ["3.11", "3.12", "3.13"]

# The oldest releases the package supports; pyproject.toml's floors match.
# FastAPI 0.109.0 pins Starlette 0.35.x. The optional extras' floors too.
OLDEST = [
    "fastapi==0.109.0",
    "starlette==0.35.1",
    "httpx==0.24.1",
    "prometheus_client==0.17.0",
    "opentelemetry-api==1.20.0",
    "opentelemetry-sdk==1.20.0",
]

nox.options.sessions = ["tests"]
nox.options.error_on_missing_interpreters = True
# Under build/, which git and the sdist already leave out.
nox.options.envdir = "build/nox/envs"

# The native build of each session goes to its own folder, apart from the one
# `make install` uses, so a matrix run and a development build never share
# CMake state.
BUILD_ENV = {"SKBUILD_BUILD_DIR": "build/nox/{wheel_tag}"}


def _use_pyenv_interpreters() -> None:
    """Put pyenv's interpreters for PYTHONS first on PATH.

    pyenv's shims answer `python3.12` only when that version is selected, so
    nox would find a shim that refuses to run; the interpreters' own bin
    folders do not have that problem.
    """
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        return
    try:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return
    versions = Path(root, "versions")
    found = []
    for minor in PYTHONS:
        candidates = []
        for folder in versions.glob(f"{minor}.*"):
            try:
                patch = int(folder.name[len(minor) + 1 :])
            except ValueError:
                continue  # e.g. 3.12-dev or a virtualenv name
            if (folder / "bin" / f"python{minor}").exists():
                candidates.append((patch, folder / "bin"))
        if candidates:
            found.append(str(max(candidates)[1]))
    if found:
        os.environ["PATH"] = os.pathsep.join([*found, os.environ.get("PATH", "")])


_use_pyenv_interpreters()


def _report_versions(session: nox.Session) -> None:
    session.run(
        "python",
        "-c",
        "import sys, importlib.metadata as m; print('Python', sys.version.split()[0]); "
        "print(*(f'{d} {m.version(d)}' for d in ('fastapi', 'starlette', 'httpx', 'pydantic', 'uvicorn', 'redis', "
        "'prometheus_client', 'opentelemetry-api')), sep=', ')",
        silent=False,
    )


def _run_suite(session: nox.Session) -> None:
    _report_versions(session)
    session.run("python", "-m", "pytest", "-q", "tests", *session.posargs)


@nox.session(python=PYTHONS)
def tests(session: nox.Session) -> None:
    """The whole suite with the newest releases of every dependency."""
    session.install(".[test]", env=BUILD_ENV)
    _run_suite(session)


@nox.session(python=PYTHONS[0])
def oldest(session: nox.Session) -> None:
    """The whole suite with the oldest supported FastAPI, Starlette and httpx."""
    session.install(".[test]", *OLDEST, env=BUILD_ENV)
    _run_suite(session)
