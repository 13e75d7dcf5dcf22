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

import httpx
import pytest

if str(Path(__file__).resolve().parent.parent) not in sys.path:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devserver.launch import PROXY_VARIABLES, Server, free_port, start_central, stop, wait_until_up  # noqa: E402
from devserver.settings import load_settings  # noqa: E402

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


def environment_block() -> str:
    blocks = re.findall(r"^```sh\n(export .*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1
    return blocks[0]


def test_readme_environment_block_is_what_make_env_prints():
    printed = subprocess.run(
        [sys.executable, str(REPO_ROOT / "devserver" / "env.py")],
        env={k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_"))},
        capture_output=True, text=True, check=True, timeout=60,
    ).stdout
    assert environment_block() == printed


def test_quick_start_with_the_environment_block_signs_in_against_the_demo(tmp_path):
    """What a newcomer does: the Quick start service, the pasted environment, the demo's login.

    Only the ports differ from the README (free ones instead of 8700 and 8000).
    """
    central_port, service_port = free_port(), free_port()
    exports = dict(line.removeprefix("export ").split("=", 1) for line in environment_block().splitlines())
    exports = {
        name: value.replace("127.0.0.1:8700", f"127.0.0.1:{central_port}").replace(
            "127.0.0.1:8000", f"127.0.0.1:{service_port}"
        )
        for name, value in exports.items()
    }
    clean = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(SETTINGS_PREFIXES) and k not in ("PYTHONPATH", *PROXY_VARIABLES)
    }
    (tmp_path / "service.py").write_text(runnable_blocks([README])[0].values[0], encoding="utf-8")
    settings = load_settings({"HALVO_CENTRAL_PORT": str(central_port)})  # the demo's own settings otherwise
    servers = []
    try:
        servers.append(start_central(settings, output=subprocess.DEVNULL, base_env=clean))
        wait_until_up(servers[-1])
        service = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "service:app", "--host", "127.0.0.1", "--port", str(service_port)],
            cwd=tmp_path, env={**clean, **exports}, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
        )
        servers.append(Server("quick start service", exports["SERVICE_BASE_URL"], service))
        wait_until_up(servers[-1])

        with httpx.Client(timeout=10.0, trust_env=False) as browser:
            me = exports["SERVICE_BASE_URL"] + "/me"
            to_login = browser.get(me, headers={"Accept": "text/html"})
            assert to_login.status_code == 307
            assert to_login.headers["location"].startswith(exports["AUTH_LOGIN_URL"] + "?redirect_url=")
            signed_in = browser.post(
                exports["AUTH_LOGIN_URL"],
                data={"username": "alice", "password": "alice-dev-password", "redirect_url": me},
            )
            assert signed_in.status_code == 303 and signed_in.headers["location"] == me
            assert browser.get(me).json() == {"user": "alice", "roles": ["user", "admin"]}
    finally:
        stop(servers)
