"""Real network parts for the tests, all on 127.0.0.1.

* ``serve``: runs an ASGI application under uvicorn in a background thread on
  a free port and stops it again.
* ``wait_until``: polls a condition with a bound.
* ``free_port``: a loopback port free right now.
* ``guard_options``: the middleware options of a service guarded against a
  fake central service; ``guard_environment``: the same as environment.

The central authentication service the tests talk to is
``testing.fake_central.FakeCentral``, shared with the benchmarks and the
reliability checks; Redis is ``testing.redis_server.RedisServer``.
"""

from __future__ import annotations

import contextlib
import socket
import threading
import time
from dataclasses import dataclass, field

import uvicorn

LOOPBACK = "127.0.0.1"
LOGIN_URL = "https://login.central.test/login"


def guard_options(central, *, client_secret: str, service_secret: str, **overrides) -> dict:
    """Keyword options of ``CentralAuthMiddleware`` for a service named orders.

    A module overrides any of them with ``guard_options(...) | overrides``."""
    options = dict(
        introspect_url=central.url("/introspect"),
        login_url=LOGIN_URL,
        client_id="svc-id",
        client_secret=client_secret,
        register_url=central.url("/register"),
        service_name="orders",
        service_base_url="http://orders.internal",
        service_secret=service_secret,
    )
    options.update(overrides)
    return options


@contextlib.contextmanager
def guard_environment(central, *, service_secret: str):
    """The environment of a guarded service whose central is ``central``.

    Yields the monkeypatch that set it; the secret cache (one per process) is
    emptied on the way in and out so no other test's secret is seen.
    """
    import pytest

    from conftest import clean_environment
    from halvo_auth_sdk.keystash import get_secret

    with pytest.MonkeyPatch.context() as patch:
        clean_environment(patch)
        patch.setenv("AUTH_INTROSPECT_URL", central.url("/introspect"))
        patch.setenv("AUTH_LOGIN_URL", central.url("/login"))
        patch.setenv("HALVO_CLIENT_ID", "svc-id")
        patch.setenv("HALVO_CLIENT_SECRET", "svc-secret")
        patch.setenv("AUTH_REGISTER_URL", central.url("/register"))
        patch.setenv("HALVO_SERVICE_SECRET", service_secret)
        get_secret.cache_clear()
        try:
            yield patch
        finally:
            get_secret.cache_clear()


def wait_until(predicate, timeout: float = 10.0, interval: float = 0.02) -> bool:
    """Poll ``predicate`` until it is true or ``timeout`` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


@dataclass
class Served:
    base_url: str
    server: uvicorn.Server
    thread: threading.Thread = field(repr=False)

    def url(self, path: str = "/") -> str:
        return self.base_url + path


@contextlib.contextmanager
def serve(app, *, lifespan: str = "on", startup_timeout: float = 15.0, root_path: str = ""):
    """Serve ``app`` with uvicorn on a free 127.0.0.1 port in a background thread.

    Yields a ``Served``; the server is shut down (lifespan shutdown included)
    when the block ends. Raises RuntimeError when the server does not start.
    ``root_path`` serves the application as a proxy mounted under that path would.
    """
    # IPPROTO_TCP explicitly: asyncio turns TCP_NODELAY on only for sockets
    # created with it, and without it every keep-alive answer waits ~40 ms.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((LOOPBACK, 0))
    port = sock.getsockname()[1]
    config = uvicorn.Config(
        app,
        log_config=None,
        access_log=False,
        lifespan=lifespan,
        timeout_graceful_shutdown=3,
        root_path=root_path,
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        wait_until(lambda: server.started or not thread.is_alive(), timeout=startup_timeout)
        if not server.started:
            raise RuntimeError("uvicorn did not start")
        yield Served(f"http://{LOOPBACK}:{port}", server, thread)
    finally:
        server.should_exit = True
        thread.join(15)
        sock.close()


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]
