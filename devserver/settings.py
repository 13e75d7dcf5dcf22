"""Settings of the development central authentication service and the demo.

DEVELOPMENT ONLY. Every value comes from an environment variable; the
defaults below are well-known development values so that the demo runs with
nothing to set up. They are public: never use them for anything reachable
from another machine.

| variable                  | default                                      | meaning |
|---------------------------|----------------------------------------------|---------|
| HALVO_DEV_USERS           | alice:alice-dev-password:user,admin;bob:bob-dev-password:user | users: ``name:password:role,role`` entries separated by ``;`` |
| HALVO_CLIENT_ID           | halvo-dev-client                             | client id that services present when introspecting |
| HALVO_CLIENT_SECRET       | halvo-dev-client-secret                      | client secret that goes with it |
| HALVO_SERVICE_SECRET      | halvo-dev-service-secret                     | shared secret for registration and for reading a service's routes |
| HALVO_TOKEN_TTL           | 3600                                         | token lifetime in seconds (may be fractional) |
| HALVO_CENTRAL_PORT        | 8700                                         | loopback port of the central service |
| HALVO_SERVICE_PORT        | 8701                                         | loopback port of the demo's example service (``add_central_auth``) |
| HALVO_CACHED_SERVICE_PORT | 8702                                         | loopback port of the same example service with ``CentralAuthMiddleware`` and a cache |

The variables HALVO_CLIENT_ID, HALVO_CLIENT_SECRET and HALVO_SERVICE_SECRET are
the same ones a guarded service reads, so one environment feeds both sides.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Mapping

HOST = "127.0.0.1"
PORT_VARIABLES = ("HALVO_CENTRAL_PORT", "HALVO_SERVICE_PORT", "HALVO_CACHED_SERVICE_PORT")

DEFAULTS: dict[str, str] = {
    "HALVO_DEV_USERS": "alice:alice-dev-password:user,admin;bob:bob-dev-password:user",
    "HALVO_CLIENT_ID": "halvo-dev-client",
    "HALVO_CLIENT_SECRET": "halvo-dev-client-secret",
    "HALVO_SERVICE_SECRET": "halvo-dev-service-secret",
    "HALVO_TOKEN_TTL": "3600",
    "HALVO_CENTRAL_PORT": "8700",
    "HALVO_SERVICE_PORT": "8701",
    "HALVO_CACHED_SERVICE_PORT": "8702",
}


@dataclass(frozen=True)
class DevUser:
    name: str
    password: str = field(repr=False)
    roles: tuple[str, ...]


@dataclass(frozen=True)
class Settings:
    users: dict[str, DevUser]
    client_id: str
    client_secret: str = field(repr=False)
    service_secret: str = field(repr=False)
    token_ttl: float
    central_port: int
    service_port: int
    cached_service_port: int

    @property
    def central_url(self) -> str:
        return f"http://{HOST}:{self.central_port}"

    @property
    def service_url(self) -> str:
        return f"http://{HOST}:{self.service_port}"

    @property
    def cached_service_url(self) -> str:
        return f"http://{HOST}:{self.cached_service_port}"


def parse_users(text: str) -> dict[str, DevUser]:
    """Parses ``name:password:role,role;...``; a password may not contain ':' or ';'."""
    users: dict[str, DevUser] = {}
    for entry in text.split(";"):
        entry = entry.strip()
        if not entry:
            continue
        parts = entry.split(":")
        if len(parts) != 3 or not parts[0] or not parts[1]:
            raise ValueError(
                "HALVO_DEV_USERS entries look like name:password:role,role "
                f"(got an entry for {parts[0]!r} with {len(parts)} fields)"
            )
        name, password, roles = parts
        users[name] = DevUser(
            name=name,
            password=password,
            roles=tuple(r.strip() for r in roles.split(",") if r.strip()),
        )
    if not users:
        raise ValueError("HALVO_DEV_USERS names no user")
    return users


def _port(value: str, name: str) -> int:
    port = int(value)
    if not 0 < port < 65536:
        raise ValueError(f"{name} must be a TCP port, got {value!r}")
    return port


def load_settings(environ: Mapping[str, str] | None = None) -> Settings:
    env = os.environ if environ is None else environ

    def get(name: str) -> str:
        value = env.get(name)
        return DEFAULTS[name] if value is None or value == "" else value

    ttl = float(get("HALVO_TOKEN_TTL"))
    if not (ttl > 0 and math.isfinite(ttl)):
        raise ValueError("HALVO_TOKEN_TTL must be a positive number of seconds")
    ports = {name: _port(get(name), name) for name in PORT_VARIABLES}
    if len(set(ports.values())) < len(ports):
        raise ValueError(f"{', '.join(PORT_VARIABLES)} must be three different ports")
    return Settings(
        users=parse_users(get("HALVO_DEV_USERS")),
        client_id=get("HALVO_CLIENT_ID"),
        client_secret=get("HALVO_CLIENT_SECRET"),
        service_secret=get("HALVO_SERVICE_SECRET"),
        token_ttl=ttl,
        central_port=ports["HALVO_CENTRAL_PORT"],
        service_port=ports["HALVO_SERVICE_PORT"],
        cached_service_port=ports["HALVO_CACHED_SERVICE_PORT"],
    )
