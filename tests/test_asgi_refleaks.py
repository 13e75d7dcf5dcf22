"""No path of CentralAuthMiddleware leaks memory or references.

Each path is driven in process, many times after a warm-up (the method of
test_refleaks.py): an application and a ``send`` that never suspend, so one
call runs the whole path; the cache-hit path reads an answer put into the
engine's cache beforehand, so nothing crosses the network.
"""

from __future__ import annotations

import asyncio
import logging
import warnings

import pytest

from halvo_auth_sdk.asgi import CentralAuthMiddleware
from test_refleaks import assert_flat, finish
from testing.fake_central import Answer, FakeCentral

TOKEN = "leak-token"
SECRET = "leak-service-secret"
SETTINGS = dict(
    introspect_url="http://127.0.0.1:9/introspect",
    login_url="https://login.test/login",
    client_id="id",
    client_secret="secret",
    service_secret=SECRET,
    register=False,
    cache_ttl=3600,
)


class Sink:
    """The ASGI ``send``: keeps only the number of messages."""

    __slots__ = ("count",)

    def __init__(self):
        self.count = 0

    async def __call__(self, message):
        self.count += 1


async def receive():
    return {"type": "http.request", "body": b""}


async def application(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"ok"})


class Routed:
    """An application with routes, for the routes endpoint."""

    def __init__(self):
        from fastapi import FastAPI

        app = FastAPI()
        app.get("/orders")(lambda: [])
        app.post("/orders")(lambda: [])
        self.routes = app.routes

    async def __call__(self, scope, receive, send):
        await application(scope, receive, send)


def scope_for(path, headers=(), method="GET", kind="http"):
    return {
        "type": kind,
        "method": method,
        "path": path,
        "root_path": "",
        "query_string": b"a=1",
        "scheme": "http",
        "server": ("svc", 80),
        "headers": [(b"host", b"svc")] + [(name.encode(), value.encode()) for name, value in headers],
    }


@pytest.fixture(autouse=True)
def quiet_logger():
    """The test runner keeps every log record: that growth is its own, not the middleware's."""
    logger = logging.getLogger("halvo_auth_sdk")
    logger.disabled = True
    yield
    logger.disabled = False


@pytest.fixture(scope="module")
def middleware():
    # One real introspection fills the cache; every later call is a cache hit.
    with FakeCentral(Answer.json({"active": True, "user": {"id": 1}, "roles": ["r"]})) as central:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            guard = CentralAuthMiddleware(Routed(), **{**SETTINGS, "introspect_url": central.url("/introspect")})
        scope = scope_for("/orders", [("authorization", f"Bearer {TOKEN}")])
        asyncio.run(guard(scope, receive, Sink()))
    assert guard.engine.cached(TOKEN) is not None
    return guard


PATHS = {
    "public": (scope_for("/health"), 2),
    "no token": (scope_for("/orders"), 2),
    "browser without token": (scope_for("/orders", [("accept", "text/html")]), 2),
    "cross-origin cookie write": (
        scope_for("/orders", [("cookie", f"access_token={TOKEN}"), ("origin", "http://evil.test")], method="POST"),
        2,
    ),
    "cache hit": (scope_for("/orders", [("authorization", f"Bearer {TOKEN}")]), 2),
    "cache hit by cookie": (scope_for("/orders", [("cookie", f"a=1; access_token=\"{TOKEN}\"")]), 2),
    "routes listing": (scope_for("/__halvo__/routes", [("x-halvo-service-secret", SECRET)]), 2),
    "routes refused": (scope_for("/__halvo__/routes", [("x-halvo-service-secret", "guess")]), 2),
    "routes wrong method": (scope_for("/__halvo__/routes", method="POST"), 2),
    "revocation refused": (scope_for("/__halvo__/revoke", [("x-halvo-service-secret", "guess")], method="POST"), 2),
    # The body is empty, so it is refused after the secret, as a bad body is.
    "revocation body refused": (scope_for("/__halvo__/revoke", [("x-halvo-service-secret", SECRET)], method="POST"), 2),
    "websocket without token": (scope_for("/ws", kind="websocket"), 1),
}


@pytest.mark.parametrize("name", PATHS)
def test_request_paths_do_not_leak(middleware, name):
    template, messages = PATHS[name]
    sink = Sink()

    def step():
        scope = dict(template)
        scope["headers"] = list(template["headers"])
        before = sink.count
        finish(middleware(scope, receive, sink))
        assert sink.count == before + messages

    assert_flat(step, watched=(middleware, middleware.app, sink, receive))


def test_an_accepted_revocation_does_not_leak(middleware):
    async def revocation_body():
        return {"type": "http.request", "body": b'{"tokens": ["never-cached", "other"]}'}

    template = scope_for("/__halvo__/revoke", [("x-halvo-service-secret", SECRET)], method="POST")
    sink = Sink()

    def step():
        before = sink.count
        finish(middleware(dict(template), revocation_body, sink))
        assert sink.count == before + 2

    assert_flat(step, watched=(middleware, sink, revocation_body))
    assert middleware.engine.cached(TOKEN) is not None  # a token not named stays


def test_without_an_engine_the_503_path_does_not_leak():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        guard = CentralAuthMiddleware(application, login_url="https://login.test/login", register=False)
    template = scope_for("/orders", [("authorization", f"Bearer {TOKEN}")])
    sink = Sink()

    def step():
        finish(guard(dict(template), receive, sink))

    assert_flat(step, watched=(guard, sink))


def test_lifespan_does_not_leak(middleware):
    async def lifespan_app(scope, receive, send):
        await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})

    guard = CentralAuthMiddleware(lifespan_app, **{**SETTINGS, "cache_ttl": 0})
    sink = Sink()
    loop = asyncio.new_event_loop()
    try:

        def step():
            loop.run_until_complete(guard({"type": "lifespan", "state": {}}, receive, sink))

        assert_flat(step, watched=(guard, sink))
    finally:
        loop.close()


@pytest.mark.parametrize("stale", [False, True], ids=["refused-at-once", "stale-answer"])
def test_the_open_breaker_path_does_not_leak(stale):
    """While the breaker is open a request is answered at once: a 503, or with
    stale_if_error a kept answer."""
    from testing.fake_central import unused_url

    options = {**SETTINGS, "introspect_url": unused_url("/introspect"), "breaker_threshold": 1,
               "breaker_cooldown": 3600, "cache_ttl": 0.001, "stale_if_error": 3600 if stale else 0}
    guard = CentralAuthMiddleware(application, **options)
    template = scope_for("/orders", [("authorization", f"Bearer {TOKEN}")])
    sink = Sink()
    loop = asyncio.new_event_loop()
    try:
        if stale:
            # An answer kept past its (short) freshness, as a real exchange would leave it.
            guard.engine._remember(guard.engine.key_of(TOKEN), {"active": True, "user": {"id": 1}, "roles": []}, 64)
            loop.run_until_complete(asyncio.sleep(0.01))
        refused = scope_for("/orders", [("authorization", "Bearer opens-the-breaker")])
        loop.run_until_complete(guard(refused, receive, Sink()))  # the connection is refused: the breaker opens
        assert guard.engine.state()["breaker"] == "open"

        def step():
            scope = dict(template)
            scope["headers"] = list(template["headers"])
            before = sink.count
            loop.run_until_complete(guard(scope, receive, sink))
            assert sink.count == before + 2

        assert_flat(step, watched=(guard, sink))
        assert guard.engine.stats()["stale_served" if stale else "rejected"] >= 1
        loop.run_until_complete(guard.engine.aclose())
    finally:
        loop.close()


class StandInTracer:
    """What the guard calls around an introspection with tracing=True,
    keeping nothing."""

    def __init__(self, introspect_url):
        pass

    def start(self):
        return object(), (("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),)

    def finish(self, span, outcome, error=None):
        pass

    def cached(self, outcome):
        pass


@pytest.mark.parametrize("name", ["no token", "cross-origin cookie write", "cache hit", "routes refused"])
def test_log_fields_and_spans_do_not_leak(name, monkeypatch):
    """Every record logged (with its fields) and a span for each cache hit."""
    from halvo_auth_sdk import _tracing

    monkeypatch.setattr(_tracing, "Tracer", StandInTracer)
    logger = logging.getLogger("halvo_auth_sdk")
    handler = logging.Handler()
    handler.emit = lambda record: handler.format(record)  # builds the line, keeps nothing
    monkeypatch.setattr(logger, "disabled", False)
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "handlers", [handler])
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    logger.manager._clear_cache()
    with FakeCentral(Answer.json({"active": True, "user": {"id": 1}, "roles": ["r"]})) as central:
        guard = CentralAuthMiddleware(Routed(), **{**SETTINGS, "introspect_url": central.url("/introspect"),
                                                   "tracing": True, "registry": None})
        asyncio.run(guard(scope_for("/orders", [("authorization", f"Bearer {TOKEN}")]), receive, Sink()))
    template, messages = PATHS[name]
    sink = Sink()

    def step():
        scope = dict(template)
        scope["headers"] = list(template["headers"])
        finish(guard(scope, receive, sink))

    try:
        assert_flat(step, watched=(guard, sink))
    finally:
        logger.manager._clear_cache()
    assert guard.stats()[{"no token": "no_token", "cross-origin cookie write": "cross_origin", "cache hit": "cached",
                          "routes refused": "internal"}[name]] > 0
