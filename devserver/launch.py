"""Starting and stopping the development central service and the example service.

Shared by the demo command and the end-to-end tests: the servers run as
child processes on 127.0.0.1, and only those children are ever signalled.
The example service runs twice, once per install of the kit, each
registered under its own name.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Mapping

import httpx

from devserver.env import service_environment
from devserver.settings import HOST, Settings, load_settings

REPO_ROOT = Path(__file__).resolve().parent.parent
SERVICE_NAME = "example-service"
CACHED_SERVICE_NAME = "example-service-cached"
# Both servers only talk to 127.0.0.1; a proxy setting must not reroute that.
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


@dataclass
class Server:
    name: str
    url: str
    process: subprocess.Popen


def central_env(settings: Settings, base: Mapping[str, str] | None = None) -> dict[str, str]:
    env = dict(os.environ if base is None else base)
    env.update(
        HALVO_DEV_USERS=";".join(
            f"{u.name}:{u.password}:{','.join(u.roles)}" for u in settings.users.values()
        ),
        HALVO_CLIENT_ID=settings.client_id,
        HALVO_CLIENT_SECRET=settings.client_secret,
        HALVO_SERVICE_SECRET=settings.service_secret,
        HALVO_TOKEN_TTL=repr(settings.token_ttl),
        HALVO_CENTRAL_PORT=str(settings.central_port),
        PYTHONUNBUFFERED="1",
    )
    return env


def service_env(settings: Settings, base: Mapping[str, str] | None = None, cached: bool = False) -> dict[str, str]:
    """The environment the example service needs to work with this central service.

    ``cached`` picks the install with ``CentralAuthMiddleware`` and its cache
    (examples/service.py reads HALVO_EXAMPLE_INSTALL), else ``add_central_auth``.
    """
    env = dict(os.environ if base is None else base)
    if cached:
        env.update(service_environment(settings, name=CACHED_SERVICE_NAME, base_url=settings.cached_service_url))
    else:
        env.update(service_environment(settings, name=SERVICE_NAME, base_url=settings.service_url))
    env.update(
        HALVO_EXAMPLE_INSTALL="asgi" if cached else "contract",
        SECRETS_PROVIDER="env",
        PYTHONUNBUFFERED="1",
    )
    return env


def _spawn(args: list[str], env: dict[str, str], output: IO | None) -> subprocess.Popen:
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    return subprocess.Popen(
        args,
        cwd=REPO_ROOT,
        env=env,
        stdout=output,
        stderr=subprocess.STDOUT if output is not None else None,
        stdin=subprocess.DEVNULL,
        # Own session: a Ctrl-C in the terminal reaches only the parent, which
        # then stops each child once, by pid.
        start_new_session=True,
    )


def start_central(settings: Settings, output: IO | None = None, base_env=None) -> Server:
    process = _spawn(
        [sys.executable, "-m", "devserver.central"], central_env(settings, base_env), output
    )
    return Server("central authentication service", settings.central_url, process)


def start_service(settings: Settings, output: IO | None = None, base_env=None, cached: bool = False) -> Server:
    port = settings.cached_service_port if cached else settings.service_port
    process = _spawn(
        [sys.executable, "-m", "uvicorn", "examples.service:app", "--host", HOST, "--port", str(port)],
        service_env(settings, base_env, cached=cached),
        output,
    )
    if cached:
        return Server("example service with a cache", settings.cached_service_url, process)
    return Server("example service", settings.service_url, process)


def start_cached_service(settings: Settings, output: IO | None = None, base_env=None) -> Server:
    return start_service(settings, output, base_env, cached=True)


class StartError(RuntimeError):
    pass


def wait_until_up(server: Server, limit_seconds: float = 60.0, cancel=None) -> None:
    """Polls GET /health until it answers 200; fails if the process exits first.

    ``cancel`` (a threading.Event) ends the wait early, e.g. on Ctrl-C.
    """
    deadline = time.monotonic() + limit_seconds
    with httpx.Client(timeout=2.0, trust_env=False) as client:
        while True:
            code = server.process.poll()
            if code is not None:
                raise StartError(f"the {server.name} exited with code {code} while starting")
            try:
                if client.get(server.url + "/health").status_code == 200:
                    return
            except httpx.HTTPError:
                pass
            if time.monotonic() > deadline:
                raise StartError(f"the {server.name} did not answer on {server.url} in time")
            if cancel is not None and cancel.wait(0.1):
                raise StartError(f"stopped while the {server.name} was starting")
            if cancel is None:
                time.sleep(0.1)


def stop(servers: list[Server], grace_seconds: float = 10.0) -> None:
    """Asks each child to stop (SIGTERM), then kills those still running after the grace time."""
    for server in servers:
        if server.process.poll() is None:
            server.process.send_signal(signal.SIGTERM)
    for server in servers:
        try:
            server.process.wait(timeout=grace_seconds)
        except subprocess.TimeoutExpired:
            server.process.kill()
            server.process.wait()


def port_in_use(port: int) -> bool:
    with socket.socket() as s:
        # As uvicorn does: connections of a just-stopped server in TIME_WAIT do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
        except OSError:
            return True
    return False


def free_port() -> int:
    """A loopback port that was free a moment ago (the OS picks it)."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def demo_servers(log_dir: Path, token_ttl: float, awkward_password_suffix: str = ""):
    """The demo's three servers on free ports, with fresh random users and secrets, for tests.

    Yields ``(settings, passwords)``; users are "carol" (roles user, admin) and
    "dave" (role user). Each server's output goes to a log file in ``log_dir``;
    a start failure raises StartError carrying that log.
    """
    passwords = {
        name: secrets.token_urlsafe(12) + awkward_password_suffix for name in ("carol", "dave")
    }
    settings = load_settings(
        {
            "HALVO_DEV_USERS": f"carol:{passwords['carol']}:user,admin;dave:{passwords['dave']}:user",
            "HALVO_CLIENT_ID": "test-client-" + secrets.token_hex(4),
            "HALVO_CLIENT_SECRET": secrets.token_urlsafe(24),
            "HALVO_SERVICE_SECRET": secrets.token_urlsafe(24),
            "HALVO_TOKEN_TTL": str(token_ttl),
            "HALVO_CENTRAL_PORT": str(free_port()),
            "HALVO_SERVICE_PORT": str(free_port()),
            "HALVO_CACHED_SERVICE_PORT": str(free_port()),
        }
    )
    servers: list[Server] = []
    with contextlib.ExitStack() as logs:
        try:
            for start, log_name in (
                (start_central, "central.log"),
                (start_service, "service.log"),
                (start_cached_service, "cached-service.log"),
            ):
                log = logs.enter_context(open(log_dir / log_name, "w+b"))
                servers.append(start(settings, output=log))
                try:
                    wait_until_up(servers[-1])
                except StartError as exc:
                    log.seek(0)
                    output = log.read().decode(errors="replace")
                    raise StartError(f"{exc}\n--- {log_name} ---\n{output}") from None
            yield settings, passwords
        finally:
            stop(servers)
