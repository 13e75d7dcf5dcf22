"""A guarded service for the fleet tests and benchmark: CentralAuthMiddleware
with its cache on (``cache_ttl=60``) and, when the environment names one, the
shared cache on Redis. Its settings come from the usual variables
(AUTH_INTROSPECT_URL, HALVO_CLIENT_ID, ...) plus

    HALVO_FLEET_SHARED_CACHE   redis:// URL of the shared cache (unset: none)
    HALVO_FLEET_CACHE_SIZE     the process cache's size (default 10000)

``GET /whoami`` tells for whom it answered; every answer, the guard's
refusals included, names the process in an ``x-process`` header.

Several workers: ``python -m uvicorn testing.fleet_service:app --workers N``
from the repository root. One process on a port of its own: run this file;
it binds a free loopback port, prints "PORT <n>" and serves.
``environment(...)`` builds the environment such a process is started with.
"""

from __future__ import annotations

import os
import socket
import sys
from pathlib import Path

from fastapi import FastAPI, Request

from halvo_auth_sdk.asgi import CentralAuthMiddleware

REPOSITORY = Path(__file__).resolve().parents[1]


def environment(central_url: str, *, client_id: str, client_secret: str, service_secret: str,
                shared: str | None = None, cache_size: int | None = None) -> dict:
    """This process's environment for a service process: no proxy settings (the
    service talks to 127.0.0.1 only), no inherited fleet settings, and the
    guard's settings with the central service at ``central_url``."""
    env = {name: value for name, value in os.environ.items()
           if not name.lower().endswith("_proxy") and not name.startswith("HALVO_FLEET_")}
    env.update(
        AUTH_INTROSPECT_URL=central_url,
        AUTH_LOGIN_URL="/login",
        HALVO_CLIENT_ID=client_id,
        HALVO_CLIENT_SECRET=client_secret,
        HALVO_SERVICE_SECRET=service_secret,
        PYTHONPATH=str(REPOSITORY),
    )
    if shared:
        env["HALVO_FLEET_SHARED_CACHE"] = shared
    if cache_size is not None:
        env["HALVO_FLEET_CACHE_SIZE"] = str(cache_size)
    return env


app = FastAPI()


@app.get("/health")
async def health() -> dict:
    return {"status": "ok"}


@app.get("/whoami")
async def whoami(request: Request) -> dict:
    return {"pid": os.getpid(), "user": request.state.user}


app.add_middleware(
    CentralAuthMiddleware,
    cache_ttl=60,
    cache_size=int(os.environ.get("HALVO_FLEET_CACHE_SIZE", "10000")),
    shared_cache=os.environ.get("HALVO_FLEET_SHARED_CACHE") or None,
    register=False,
)


class ProcessHeader:
    """Outside the guard: names the process on every answer."""

    def __init__(self, app) -> None:
        self.app = app
        self.header = (b"x-process", str(os.getpid()).encode())

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def named(message) -> None:
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", []), self.header]}
            await send(message)

        await self.app(scope, receive, named)


app.add_middleware(ProcessHeader)


def main() -> int:
    import uvicorn

    # IPPROTO_TCP named, so that asyncio turns TCP_NODELAY on for the
    # accepted connections (else each answer can wait for a delayed ACK).
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    print("PORT", sock.getsockname()[1], flush=True)
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on")
    uvicorn.Server(config).run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
