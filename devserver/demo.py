"""The demo: the development central service and the example service on loopback.

    python devserver/demo.py        (or: make demo)

Starts both servers on 127.0.0.1 (ports from HALVO_CENTRAL_PORT and
HALVO_SERVICE_PORT, default 8700 and 8701), waits until both answer, prints
the URLs and the development login, and stops both on Ctrl-C or SIGTERM.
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
    start_central,
    start_service,
    stop,
    wait_until_up,
)
from devserver.settings import load_settings


def banner(settings) -> str:
    central, service = settings.central_url, settings.service_url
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
Central service:   {central}/          sign-in status
                   {central}/services  registered services and their routes
Development login (users of the development central service):
{users}
API call with a token:
    TOKEN=$(curl -s -X POST {central}/api/token -H 'Content-Type: application/json' \\
        -d '{{"username": "{first.name}", "password": "{first.password}"}}' \\
        | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
    curl -s -H "Authorization: Bearer $TOKEN" {service}/me
Press Ctrl-C to stop both servers.
===============================================================
"""


def main() -> int:
    try:
        settings = load_settings()
    except ValueError as exc:
        print(f"demo: bad setting: {exc}", file=sys.stderr)
        return 2

    for name, port in (("HALVO_CENTRAL_PORT", settings.central_port), ("HALVO_SERVICE_PORT", settings.service_port)):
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
        # The central service first: the example service registers with it while starting.
        servers.append(start_central(settings))
        wait_until_up(servers[-1], cancel=stop_requested)
        servers.append(start_service(settings))
        wait_until_up(servers[-1], cancel=stop_requested)
        print(banner(settings), flush=True)
        while not stop_requested.is_set():
            for server in servers:
                if server.process.poll() is not None:
                    print(f"demo: the {server.name} stopped (exit code {server.process.returncode})",
                          file=sys.stderr)
                    return 1
            stop_requested.wait(0.5)
        print("\ndemo: stopping both servers ...", flush=True)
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
