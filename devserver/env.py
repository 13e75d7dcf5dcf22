"""Prints the environment that a service needs to work with the demo's central service.

    python devserver/env.py        (or: make env)

The output is shell `export` lines for a service served on 127.0.0.1:8000
(uvicorn's default), ready to paste into the shell that starts it. The values
are the development central service's own settings (devserver/settings.py,
overridable through the same environment variables), not secrets of a product.
"""

from __future__ import annotations

import shlex
import sys
from pathlib import Path

if __package__ in (None, ""):  # run as a script: make the ``devserver`` package importable
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devserver.settings import Settings, load_settings

SERVICE_NAME = "quickstart"
SERVICE_BASE_URL = "http://127.0.0.1:8000"


def service_environment(
    settings: Settings, name: str = SERVICE_NAME, base_url: str = SERVICE_BASE_URL
) -> dict[str, str]:
    """The settings a guarded service reads, pointing at this central service."""
    central = settings.central_url
    return {
        "AUTH_INTROSPECT_URL": f"{central}/introspect",
        "AUTH_LOGIN_URL": f"{central}/login",
        "HALVO_CLIENT_ID": settings.client_id,
        "HALVO_CLIENT_SECRET": settings.client_secret,
        "SERVICE_NAME": name,
        "SERVICE_BASE_URL": base_url,
        "AUTH_REGISTER_URL": f"{central}/register",
        "HALVO_SERVICE_SECRET": settings.service_secret,
    }


def export_lines(environment: dict[str, str]) -> str:
    # Overridden settings may hold characters the shell would read; quote them.
    return "".join(f"export {name}={shlex.quote(value)}\n" for name, value in environment.items())


def main() -> int:
    try:
        settings = load_settings()
    except ValueError as exc:
        print(f"env: bad setting: {exc}", file=sys.stderr)
        return 2
    sys.stdout.write(export_lines(service_environment(settings)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
