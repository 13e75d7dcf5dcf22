"""The demo: the development central service and the example service on loopback.

    python devserver/demo.py        (or: make demo)

Starts three servers on 127.0.0.1: the central service, the example service
installed with ``add_central_auth`` and the same example service installed
with ``CentralAuthMiddleware`` and a 30 s cache (ports from HALVO_CENTRAL_PORT,
HALVO_SERVICE_PORT and HALVO_CACHED_SERVICE_PORT, default 8700, 8701 and
8702). Waits until all answer, prints the URLs and the development login, and
stops all three on Ctrl-C or SIGTERM.
DEVELOPMENT ONLY: the users and secrets are the public development defaults
of devserver/settings.py unless the environment overrides them.
"""

from __future__ import annotations

import signal
import sys
import threading
from pathlib import Path

if __package__ in (None, ""):  # run as a script: make the ``devserver`` package importable
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devserver.launch import (
    StartError,
    port_in_use,
    start_cached_service,
    start_central,
    start_service,
    stop,
    wait_until_up,
)
from devserver.settings import PORT_VARIABLES, load_settings


def banner(settings) -> str:
    central, service, cached = settings.central_url, settings.service_url, settings.cached_service_url
    users = "\n".join(
        f"    {u.name} / {u.password}   roles: {', '.join(u.roles) or '(none)'}"
        for u in settings.users.values()
    )
    first = next(iter(settings.users.values()))
    return f"""
================ Halvo demo (development only) ================
Example service:   {service}/          (sign-in needed)
                   {service}/me        your user and roles, as JSON
                   {service}/admin     role "admin" only
                   {service}/health    public
                   installed with add_central_auth(app): no cache
The same, cached:  {cached}/          installed with CentralAuthMiddleware,
                   cache_ttl=30: a token's answer is reused for 30 s, yet a
                   signed-out token is refused there at once (at sign-out
                   the central service tells every registered service)
Central service:   {central}/          sign-in status
                   {central}/services  registered services and their routes,
                   and how each took the last sign-out's revocation call
Development login (users of the development central service):
{users}
API call with a token:
    TOKEN=$(curl -s -X POST {central}/api/token -H 'Content-Type: application/json' \\
        -d '{{"username": "{first.name}", "password": "{first.password}"}}' \\
        | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
    curl -s -H "Authorization: Bearer $TOKEN" {cached}/me     # 200, now cached
    curl -s -X POST -H "Authorization: Bearer $TOKEN" {central}/logout
    curl -s -H "Authorization: Bearer $TOKEN" {cached}/me     # 401 at once
Press Ctrl-C to stop the servers.
===============================================================
"""


def main() -> int:
    try:
        settings = load_settings()
    except ValueError as exc:
        print(f"demo: bad setting: {exc}", file=sys.stderr)
        return 2

    ports = (settings.central_port, settings.service_port, settings.cached_service_port)
    for name, port in zip(PORT_VARIABLES, ports):
        if port_in_use(port):
            print(f"demo: port {port} on 127.0.0.1 is already in use; choose another with {name}=...",
                  file=sys.stderr)
            return 1

    stop_requested = threading.Event()

    def request_stop(signum, frame):
        stop_requested.set()

    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    servers = []
    try:
        # The central service first: the example services register with it while starting.
        for start in (start_central, start_service, start_cached_service):
            servers.append(start(settings))
            wait_until_up(servers[-1], cancel=stop_requested)
        print(banner(settings), flush=True)
        while not stop_requested.is_set():
            for server in servers:
                if server.process.poll() is not None:
                    print(f"demo: the {server.name} stopped (exit code {server.process.returncode})",
                          file=sys.stderr)
                    return 1
            stop_requested.wait(0.5)
        print("\ndemo: stopping the servers ...", flush=True)
        return 0
    except StartError as exc:
        if stop_requested.is_set():
            return 0
        print(f"demo: {exc}", file=sys.stderr)
        return 1
    finally:
        stop(servers)


if __name__ == "__main__":
    sys.exit(main())
