"""No path of the three modules leaks memory or references.

Every case runs one path of a module many times after a warm-up and checks
that neither the interpreter's allocated blocks (``sys.getallocatedblocks()``)
nor the reference counts of the objects the path touches (the request, the
downstream callable, the function objects, the native types, the answer
texts) grow with the number of calls. A leak of one block or one reference
per call shows up as a growth of at least the number of calls in every
round; allocation noise (free lists, caches filled once) does not.

The guard, the routes endpoint and the start-up coroutine are driven
directly, with lean substitutes bound on the module attributes (``httpx``,
``JSONResponse``, ``RedirectResponse``): no network, and nothing in the
substitutes that grows by itself. A few cases use the real httpx against a
loopback port on which nothing listens.

The fast form runs with the normal test command. The deep form multiplies
the counts by about 30 (tools/reliability/refleaks-deep.sh):

    HALVO_DEEP=1 .venv/bin/python -m pytest -q tests/test_refleaks.py
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
import os
import socket
import sys
import warnings
import weakref
from types import SimpleNamespace

import httpx
import pytest
from fastapi import FastAPI, HTTPException
from fastapi.responses import JSONResponse, RedirectResponse

from halvo_auth_sdk import halvo_routes, keystash, middleware

DEEP = os.environ.get("HALVO_DEEP") == "1"
# Calls per measured round; HALVO_REFLEAK_CALLS overrides (the valgrind run
# uses a few, for the paths rather than the counts).
CALLS = int(os.environ.get("HALVO_REFLEAK_CALLS", 10_000 if DEEP else 300))
ROUNDS = 3
WARMUP = min(100, CALLS)

INTROSPECT_URL = "http://127.0.0.1:9/introspect"
LOGIN_URL = "http://127.0.0.1:9/login"
SECRET = "reliability-secret"
DETAILS = ("Unauthorized", "Session expired", "Auth service unreachable")


def measure(step, watched=(), calls=CALLS, rounds=ROUNDS, warmup=WARMUP):
    """Runs ``step`` ``calls`` times per round after ``warmup`` calls.

    Returns the growth of allocated blocks and of each watched object's
    reference count, per round.
    """
    for _ in range(warmup):
        step()
    blocks, references = [], []
    for _ in range(rounds):
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        counts_before = [sys.getrefcount(o) for o in watched]
        for _ in range(calls):
            step()
        gc.collect()
        blocks.append(sys.getallocatedblocks() - blocks_before)
        counts_after = [sys.getrefcount(o) for o in watched]
        references.append([after - before for after, before in zip(counts_after, counts_before)])
    return blocks, references


def assert_flat(step, watched=(), calls=CALLS, block_tolerance=None, **kwargs):
    """Fails when the blocks or a watched reference count grow in every round."""
    blocks, references = measure(step, watched, calls=calls, **kwargs)
    record_figures(calls, blocks, references)
    tolerance = max(calls // 10, 8)
    limit = tolerance if block_tolerance is None else block_tolerance
    assert min(blocks) < limit, f"allocated blocks grew by {blocks} over rounds of {calls} calls"
    for index, obj in enumerate(watched):
        growth = [round_[index] for round_ in references]
        assert min(growth) < tolerance, f"references to {obj!r:.80} grew by {growth} over rounds of {calls} calls"


def record_figures(calls, blocks, references):
    """Appends one JSON line per check to $HALVO_REFLEAK_REPORT, when set."""
    path = os.environ.get("HALVO_REFLEAK_REPORT")
    if not path:
        return
    line = {
        "case": os.environ.get("PYTEST_CURRENT_TEST", "? ").rsplit(" ", 1)[0],
        "calls_per_round": calls,
        "block_growth": blocks,
        "largest_reference_growth": max((max(r) for r in references if r), default=0),
    }
    with open(path, "a") as report:
        report.write(json.dumps(line) + "\n")


def finish(coroutine):
    """Runs a coroutine that never suspends; returns its result."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def raises(exception_type, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exception_type:
        return
    raise AssertionError(f"{call!r} did not raise {exception_type.__name__}")


# --------------------------------------------------------------------------
# Lean substitutes: they keep nothing from one call to the next.


class Pause:
    """An awaitable that suspends once, then gives ``result``."""

    __slots__ = ("result",)

    def __init__(self, result=None):
        self.result = result

    def __await__(self):
        yield "paused"
        return self.result


class Client:
    __slots__ = ("module",)

    def __init__(self, module):
        self.module = module

    async def __aenter__(self):
        if self.module.enter_error:
            raise self.module.enter_error()
        return self

    async def __aexit__(self, *exc_info):
        if self.module.exit_error:
            raise self.module.exit_error()
        return self.module.exit_result

    async def post(self, url, **kwargs):
        if self.module.pause:
            await Pause()
        return self.module.answer()


class Answer:
    """An httpx response stand-in: ``json()`` gives ``payload`` or raises."""

    __slots__ = ("payload", "error", "status_code", "text")

    def __init__(self, payload=None, error=None):
        self.payload = payload
        self.error = error
        self.status_code = 200
        self.text = "ok"

    def json(self):
        if self.error:
            raise self.error()
        return self.payload


class LeanHttpx:
    """Stands in for the httpx module; has no create_ssl_context on purpose
    (the process-wide trust store must stay the real module's)."""

    def __init__(self, answer=None, *, enter_error=None, exit_error=None, exit_result=None, pause=False):
        self.answer = answer or (lambda: Answer({"active": True}))
        self.enter_error = enter_error
        self.exit_error = exit_error
        self.exit_result = exit_result
        self.pause = pause

    def AsyncClient(self, **kwargs):
        return Client(self)


def failing(exception_type, *args):
    """An answer factory that raises a fresh exception on every call."""

    def answer(*_, **__):
        raise exception_type(*args)

    return answer


class URL:
    __slots__ = ("path",)

    def __init__(self, path):
        self.path = path

    def __str__(self):
        return "http://service.test" + self.path + "?q=1&next=/a b"


def route(request, path):
    """Points a stand-in request at another path."""
    request.url = URL(path)
    request.scope["path"] = path


def make_request(path="/orders", headers=None, cookies=None):
    return SimpleNamespace(
        scope={"type": "http", "method": "GET", "path": path, "root_path": ""},
        url=URL(path),
        headers=dict(headers or {}),
        cookies=dict(cookies or {}),
        state=SimpleNamespace(),
    )


DOWNSTREAM_RESPONSE = object()


async def downstream(request):
    return DOWNSTREAM_RESPONSE


async def failing_downstream(request):
    raise LookupError("downstream failed")


class LeanApp:
    """Offers what add_central_auth uses and keeps only the last callables."""

    def __init__(self, routes=()):
        self.routes = list(routes)
        self.guard = self.bootstrap = None

    def include_router(self, router):
        pass

    def on_event(self, kind):
        return lambda function: setattr(self, "bootstrap", function)

    def middleware(self, kind):
        return lambda function: setattr(self, "guard", function)


def json_answer(content, status_code=200):
    return ("json", status_code, content["detail"])


def redirect_answer(location):
    return ("redirect", location)


@pytest.fixture
def settings(monkeypatch):
    for name in ("SECRETS_PROVIDER", "SERVICE_NAME", "SERVICE_BASE_URL", "AUTH_REGISTER_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AUTH_INTROSPECT_URL", INTROSPECT_URL)
    monkeypatch.setenv("AUTH_LOGIN_URL", LOGIN_URL)
    monkeypatch.setenv("HALVO_CLIENT_ID", "client")
    monkeypatch.setenv("HALVO_CLIENT_SECRET", "client-secret")
    monkeypatch.setenv("HALVO_SERVICE_SECRET", SECRET)
    keystash.get_secret.cache_clear()
    yield monkeypatch
    keystash.get_secret.cache_clear()


@pytest.fixture
def lean_answers(monkeypatch):
    monkeypatch.setattr(middleware, "JSONResponse", json_answer)
    monkeypatch.setattr(middleware, "RedirectResponse", redirect_answer)


@pytest.fixture
def installed(settings):
    app = LeanApp(FastAPI().routes)
    middleware.add_central_auth(app)
    return app


def native_types(app):
    """The coroutine function type and the coroutine type of the guard."""
    coroutine = app.guard(make_request(), downstream)
    coroutine.close()
    return [type(app.guard), type(coroutine)]


def guard_watch(app, request, *extra):
    return [app.guard, request, downstream, *native_types(app), *map(sys.intern, DETAILS), *extra]


# --------------------------------------------------------------------------
# The request guard, every outcome.

TOKEN = {"authorization": "Bearer token-1"}
GUARD_CASES = {
    # name: (path, headers, cookies, httpx substitute or None, expected)
    "public path": ("/health", {}, {}, None, DOWNSTREAM_RESPONSE),
    "internal path": ("/__halvo__/routes", {}, {}, None, DOWNSTREAM_RESPONSE),
    "redirect": ("/orders", {"accept": "text/html"}, {}, None, ("redirect",)),
    "unauthorized": ("/orders", {"accept": "application/json"}, {}, None, ("json", 401, "Unauthorized")),
    "scheme only": ("/orders", {"authorization": "Bearer"}, {}, None, ("json", 401, "Unauthorized")),
    "refused (substitute)": (
        "/orders", TOKEN, {}, LeanHttpx(failing(httpx.ConnectError, "connection refused")),
        ("json", 503, "Auth service unreachable"),
    ),
    "time-out": (
        "/orders", TOKEN, {}, LeanHttpx(failing(httpx.ReadTimeout, "timed out")),
        ("json", 503, "Auth service unreachable"),
    ),
    "bad JSON": (
        "/orders", TOKEN, {}, LeanHttpx(lambda: Answer(error=lambda: json.loads("{not json"))),
        ("json", 503, "Auth service unreachable"),
    ),
    "invalid UTF-8": (
        "/orders", TOKEN, {}, LeanHttpx(lambda: Answer(error=lambda: b"\xff\xfe\xfa".decode("utf-8"))),
        ("json", 503, "Auth service unreachable"),
    ),
    "non-object JSON": ("/orders", TOKEN, {}, LeanHttpx(lambda: Answer([1, 2, 3])), ("json", 503, "Auth service unreachable")),
    "null JSON": ("/orders", TOKEN, {}, LeanHttpx(lambda: Answer(None)), ("json", 503, "Auth service unreachable")),
    "client creation fails": (
        "/orders", TOKEN, {}, SimpleNamespace(AsyncClient=failing(RuntimeError, "no client")),
        ("json", 503, "Auth service unreachable"),
    ),
    "enter fails": (
        "/orders", TOKEN, {}, LeanHttpx(enter_error=lambda: OSError("enter")), ("json", 503, "Auth service unreachable"),
    ),
    "exit fails": (
        "/orders", TOKEN, {}, LeanHttpx(exit_error=lambda: OSError("exit")), ("json", 503, "Auth service unreachable"),
    ),
    "exit suppresses a failure": (
        "/orders", TOKEN, {}, LeanHttpx(failing(httpx.ConnectError, "refused"), exit_result=True),
        ("json", 503, "Auth service unreachable"),
    ),
    "session expired (false)": (
        "/orders", TOKEN, {}, LeanHttpx(lambda: Answer({"active": False})), ("json", 401, "Session expired"),
    ),
    "session expired (string)": (
        "/orders", TOKEN, {}, LeanHttpx(lambda: Answer({"active": "true"})), ("json", 401, "Session expired"),
    ),
    "session expired (missing)": ("/orders", TOKEN, {}, LeanHttpx(lambda: Answer({})), ("json", 401, "Session expired")),
    "granted": (
        "/orders", TOKEN, {},
        LeanHttpx(lambda: Answer({"active": True, "user": {"id": 1, "name": "ada"}, "roles": ["admin", "ops"]})),
        DOWNSTREAM_RESPONSE,
    ),
    "granted by cookie": (
        "/orders", {"authorization": "Basic abc"}, {"access_token": "cookie-token"},
        LeanHttpx(lambda: Answer({"active": True, "user": "u", "roles": []})), DOWNSTREAM_RESPONSE,
    ),
}


@pytest.mark.parametrize("case", list(GUARD_CASES))
def test_guard_paths(case, installed, lean_answers, monkeypatch):
    path, headers, cookies, substitute, expected = GUARD_CASES[case]
    if substitute is not None:
        monkeypatch.setattr(middleware, "httpx", substitute)
    request = make_request(path, headers, cookies)

    def step():
        result = finish(installed.guard(request, downstream))
        assert result is expected or result[: len(expected)] == expected

    step()
    assert_flat(step, guard_watch(installed, request, *([substitute] if substitute else [])))


def websocket_layer(inner):
    """The websocket guard of an installation, in front of ``inner``."""
    app = LeanApp(FastAPI().routes)
    app.add_middleware = lambda cls, **kwargs: setattr(app, "websocket_guard", (cls, kwargs))
    middleware.add_central_auth(app)
    cls, kwargs = app.websocket_guard
    return cls(inner, **kwargs)


@pytest.mark.parametrize(
    "kind, headers, active, outcome",
    [
        ("websocket", [], True, ([], ["websocket.close"])),  # no token
        ("websocket", [(b"authorization", b"Bearer t")], True, (["websocket"], [])),
        ("websocket", [(b"authorization", b"Bearer t")], False, ([], ["websocket.close"])),
        (
            "websocket",
            [(b"cookie", b"access_token=t"), (b"origin", b"http://evil.test"), (b"host", b"svc.test")],
            True,
            ([], ["websocket.close"]),
        ),
        ("http", [], True, (["http"], [])),  # not a handshake: straight through
    ],
)
def test_websocket_guard(settings, monkeypatch, kind, headers, active, outcome):
    monkeypatch.setattr(middleware, "httpx", LeanHttpx(lambda: Answer({"active": active, "user": "u"})))
    reached, sent = [], []

    async def inner(scope, receive, send):
        reached.append(scope["type"])

    async def receive():
        return {"type": "websocket.connect"}

    async def send(message):
        sent.append(message["type"])

    layer = websocket_layer(inner)

    def step():
        finish(layer({"type": kind, "path": "/ws", "root_path": "", "headers": list(headers)}, receive, send))
        seen = (list(reached), list(sent))
        reached.clear()
        sent.clear()
        return seen

    assert step() == outcome
    assert_flat(step, [layer, inner, receive, send, type(layer)])


def test_guard_downstream_failure_propagates(installed, lean_answers, monkeypatch):
    monkeypatch.setattr(middleware, "httpx", LeanHttpx())
    request = make_request(headers=TOKEN)
    for path in ("/orders", "/health"):
        route(request, path)
        assert_flat(
            lambda: raises(LookupError, finish, installed.guard(request, failing_downstream)),
            guard_watch(installed, request, failing_downstream),
        )


def unused_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()


def test_guard_real_client_refused_connection(settings, loop):
    """The real httpx client against a loopback port on which nothing listens."""
    settings.setenv("AUTH_INTROSPECT_URL", f"http://127.0.0.1:{unused_port()}/introspect")
    app = LeanApp()
    middleware.add_central_auth(app)
    request = make_request(headers=TOKEN)

    def step():
        response = loop.run_until_complete(app.guard(request, downstream))
        assert response.status_code == 503

    calls = CALLS if not DEEP else CALLS // 10
    # httpx's and asyncio's own caches keep settling for some 600 calls; a
    # leak of the guard's objects would still be >= 1 block a call.
    warmup = min(600, 20 * CALLS)
    assert_flat(step, guard_watch(app, request), calls=calls, warmup=warmup, block_tolerance=calls // 2)


def test_guard_real_responses(installed, loop):
    """Real JSONResponse and RedirectResponse objects for the guard's own answers."""
    cases = [make_request(headers={"accept": "text/html"}), make_request()]

    def step():
        for request in cases:
            loop.run_until_complete(installed.guard(request, downstream))

    assert_flat(step, guard_watch(installed, *cases, JSONResponse, RedirectResponse))


# --------------------------------------------------------------------------
# Coroutine protocol: closed, thrown into, dropped, cancelled.


async def pausing_downstream(request):
    return await Pause(DOWNSTREAM_RESPONSE)


def close_unstarted(app, request):
    app.guard(request, downstream).close()


def drop_unstarted(app, request):
    app.guard(request, downstream)  # never awaited: warns, and must free everything


def throw_unstarted(app, request):
    raises(KeyError, app.guard(request, downstream).throw, KeyError("early"))


def close_suspended_downstream(app, request):
    route(request, "/health")
    coroutine = app.guard(request, pausing_downstream)
    assert coroutine.send(None) == "paused"
    coroutine.close()


def throw_suspended_downstream(app, request):
    route(request, "/health")
    coroutine = app.guard(request, pausing_downstream)
    coroutine.send(None)
    raises(KeyError, coroutine.throw, KeyError("while waiting downstream"))


def drop_suspended_downstream(app, request):
    route(request, "/health")
    coroutine = app.guard(request, pausing_downstream)
    coroutine.send(None)  # dropped while suspended: the finaliser closes it


def close_suspended_introspection(app, request):
    route(request, "/orders")
    coroutine = app.guard(request, downstream)
    coroutine.send(None)
    coroutine.close()


def throw_suspended_introspection(app, request):
    # An Exception thrown in while the guard waits on the central service is a
    # failed exchange: the guard answers 503.
    route(request, "/orders")
    coroutine = app.guard(request, downstream)
    coroutine.send(None)
    try:
        coroutine.throw(ConnectionResetError("reset"))
    except StopIteration as stop:
        assert stop.value == ("json", 503, "Auth service unreachable")
    else:
        raise AssertionError("the guard did not finish")


def drop_suspended_introspection(app, request):
    route(request, "/orders")
    app.guard(request, downstream).send(None)


def await_wrapper(app, request):
    route(request, "/health")
    iterator = app.guard(request, pausing_downstream).__await__()
    assert next(iterator) == "paused"
    raises(StopIteration, iterator.send, None)


PROTOCOL_CASES = [
    close_unstarted,
    drop_unstarted,
    throw_unstarted,
    close_suspended_downstream,
    throw_suspended_downstream,
    drop_suspended_downstream,
    close_suspended_introspection,
    throw_suspended_introspection,
    drop_suspended_introspection,
    await_wrapper,
]


@pytest.mark.parametrize("case", PROTOCOL_CASES, ids=lambda f: f.__name__)
def test_coroutine_protocol(case, installed, lean_answers, monkeypatch):
    monkeypatch.setattr(middleware, "httpx", LeanHttpx(pause=True))
    request = make_request(headers=TOKEN)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_flat(lambda: case(installed, request), guard_watch(installed, request, pausing_downstream))


class Trap:
    """An awaitable that waits for ever; its close() calls ``on_close``."""

    def __init__(self, on_close):
        self.on_close = on_close

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"

    def send(self, value):
        return "waiting"

    def throw(self, error, *rest):
        raise error

    def close(self):
        self.on_close()


async def python_coroutine(trap):
    return await trap


@pytest.mark.parametrize("kind", ["native", "python"])
def test_no_weak_reference_resurrects_a_dropped_coroutine(kind, installed):
    # Dropping a suspended coroutine closes it; during that close its weak
    # references are already dead, as for the interpreter's own coroutines.
    # Otherwise the close could bring it back to life, outside the cyclic GC's
    # view (its cycles then never collected).
    seen = []
    trap = Trap(lambda: seen.append(reference()))
    if kind == "native":
        coroutine = installed.guard(make_request("/health"), lambda request: trap)
    else:
        coroutine = python_coroutine(trap)
    assert coroutine.send(None) == "waiting"
    reference = weakref.ref(coroutine)
    del coroutine
    assert seen == [None]
    assert reference() is None


def test_cancelled_while_waiting_on_the_central_service(installed, lean_answers, monkeypatch, loop):
    never = LeanHttpx(pause=False)

    class Hanging(Client):
        async def post(self, url, **kwargs):
            await asyncio.sleep(3600)

    never.AsyncClient = lambda **kwargs: Hanging(never)
    monkeypatch.setattr(middleware, "httpx", never)
    request = make_request(headers=TOKEN)

    async def one():
        task = asyncio.ensure_future(installed.guard(request, downstream))
        await asyncio.sleep(0)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        assert task.cancelled()

    assert_flat(lambda: loop.run_until_complete(one()), guard_watch(installed, request))


def test_routes_coroutine_protocol(settings):
    request = SimpleNamespace(headers={}, app=SimpleNamespace(routes=[]))
    endpoint = halvo_routes.halvo_internal_routes

    def step():
        endpoint(request).close()
        endpoint(request)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_flat(step, [request, endpoint])


# --------------------------------------------------------------------------
# The internal routes endpoint.


def routes_app():
    app = FastAPI()

    @app.get("/items")
    async def items():
        return []

    @app.post("/items")
    async def create():
        return {}

    @app.api_route("/multi", methods=["GET", "HEAD", "PATCH", "DELETE"])
    async def multi():
        return {}

    @app.websocket("/ws")
    async def ws(websocket):
        pass

    app.include_router(halvo_routes.router)
    return app


ROUTES_CASES = {
    "granted": ({"X-Halvo-Service-Secret": SECRET}, SECRET, list),
    "wrong secret": ({"X-Halvo-Service-Secret": "nope"}, SECRET, HTTPException),
    "no header": ({}, SECRET, HTTPException),
    "secret unset": ({"X-Halvo-Service-Secret": SECRET}, None, HTTPException),
    "secret empty": ({"X-Halvo-Service-Secret": ""}, "", HTTPException),
    "non-ASCII header": ({"X-Halvo-Service-Secret": "s\u00e9cret\U0001f511"}, SECRET, HTTPException),
}


@pytest.mark.parametrize("case", list(ROUTES_CASES))
def test_routes_endpoint(case, settings):
    headers, secret, outcome = ROUTES_CASES[case]
    if secret is None:
        settings.delenv("HALVO_SERVICE_SECRET")
    else:
        settings.setenv("HALVO_SERVICE_SECRET", secret)
    request = SimpleNamespace(headers=headers, app=routes_app())
    endpoint = halvo_routes.halvo_internal_routes

    def step():
        try:
            result = finish(endpoint(request))
        except HTTPException as refusal:
            assert outcome is HTTPException and refusal.status_code == 403
        else:
            assert outcome is list and [r["path"] for r in result] == ["/items", "/items", "/multi", "/multi", "/multi"]

    step()
    assert_flat(step, [request, endpoint, type(endpoint), sys.intern("GET"), sys.intern("Forbidden")])


def test_routes_endpoint_secret_lookup_failure(settings):
    settings.setenv("SECRETS_PROVIDER", "vault")
    request = SimpleNamespace(headers={"X-Halvo-Service-Secret": SECRET}, app=routes_app())
    endpoint = halvo_routes.halvo_internal_routes
    assert_flat(lambda: raises(Exception, finish, endpoint(request)), [request, endpoint])


def test_routes_endpoint_broken_route(settings):
    request = SimpleNamespace(
        headers={"X-Halvo-Service-Secret": SECRET},
        app=SimpleNamespace(routes=[SimpleNamespace(path="/ok", methods=["GET"]), SimpleNamespace(path="/bad", methods=None)]),
    )
    endpoint = halvo_routes.halvo_internal_routes
    assert_flat(lambda: raises(TypeError, finish, endpoint(request)), [request, endpoint])


# --------------------------------------------------------------------------
# Start-up registration.


class Discard:
    """A standard output that keeps nothing (a file would buffer the lines)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class BrokenRoute:
    path = "/broken"
    methods = None  # not iterable: reported and skipped


STARTUP_CASES = {
    "registered": (LeanHttpx(), None, None),
    "registration fails": (LeanHttpx(failing(httpx.ConnectError, "refused")), None, None),
    "reading the answer fails": (LeanHttpx(lambda: SimpleNamespace(status_code=500)), None, None),
    "client enter fails": (LeanHttpx(enter_error=lambda: OSError("enter")), None, OSError),
    "client exit fails": (LeanHttpx(exit_error=lambda: OSError("exit")), None, OSError),
    "secret lookup fails": (LeanHttpx(), "vault", Exception),
}


@pytest.mark.parametrize("case", list(STARTUP_CASES))
def test_startup(case, settings, monkeypatch):
    substitute, provider, error = STARTUP_CASES[case]
    monkeypatch.setattr(middleware, "httpx", substitute)
    if provider:
        settings.setenv("SECRETS_PROVIDER", provider)
    settings.setenv("AUTH_REGISTER_URL", "http://127.0.0.1:9/register")
    app = LeanApp([*routes_app().routes, BrokenRoute()])
    middleware.add_central_auth(app)

    def step():
        if error:
            raises(error, finish, app.bootstrap())
        else:
            assert finish(app.bootstrap()) is None

    with contextlib.redirect_stdout(Discard()):
        assert_flat(step, [app.bootstrap, substitute, middleware.REGISTERED_ROUTES])
    # /redoc, /items twice, /multi three times; the broken route is reported
    assert len(middleware.REGISTERED_ROUTES) == 6


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # on_event, which the installation uses
def test_startup_through_the_lifespan(settings, monkeypatch, loop):
    """The application's own lifespan, wrapped so that the start-up runs."""
    monkeypatch.setattr(middleware, "httpx", LeanHttpx())

    @contextlib.asynccontextmanager
    async def lifespan(app):
        yield {"ready": True}

    app = FastAPI(lifespan=lifespan)
    middleware.add_central_auth(app)
    context = app.router.lifespan_context

    async def one():
        async with context(app) as state:
            assert state == {"ready": True}

    with contextlib.redirect_stdout(Discard()):
        assert_flat(lambda: loop.run_until_complete(one()), [app, context], calls=CALLS // 3)


def test_installation(settings):
    app = LeanApp()
    assert_flat(lambda: middleware.add_central_auth(app), [app, middleware.halvo_routes_router])


# --------------------------------------------------------------------------
# Secret lookup.


@pytest.fixture
def names(settings):
    """More names than the cache holds, so that cycling through them always misses."""
    names = [f"HALVO_RELIABILITY_{i}" for i in range(200)]
    for name in names[::2]:
        settings.setenv(name, "value-" + name)
    return names


PROVIDER_WATCH = ("env", "aws", "azure", "gcp", "oracle", "_from_env", "_from_aws", "_from_azure", "_from_gcp", "_from_oracle")


def secret_watch(*extra):
    return [keystash.get_secret, *(sys.intern(text) for text in PROVIDER_WATCH), *extra]


@pytest.mark.parametrize(
    "provider, expect",
    [
        ("env", (str, type(None))),  # every other name is unset: None, cached
        ("ENV", (str, type(None))),
        ("aws", (str, Exception)),  # fallback to the variable, or the not-found failure
        ("oracle", (str, Exception)),
        ("vault", (Exception,)),  # unknown provider
    ],
)
def test_get_secret_misses(provider, expect, names, settings):
    settings.setenv("SECRETS_PROVIDER", provider)
    position = [0]

    def step():
        name = names[position[0] % len(names)]
        position[0] += 1
        try:
            value = keystash.get_secret(name)
        except Exception as failure:
            value = failure
        assert isinstance(value, expect)

    assert_flat(step, secret_watch(*names[:3]))
    assert keystash.get_secret.cache_info().currsize <= 128


def test_get_secret_hits(names):
    keystash.get_secret(names[0])
    keystash.get_secret(names[1])
    assert_flat(lambda: (keystash.get_secret(names[0]), keystash.get_secret(names[1])), secret_watch(*names[:2]))


@pytest.mark.parametrize("provider", ["env", "gcp", "nowhere"])
def test_undecorated_lookup_and_providers(provider, names, settings):
    settings.setenv("SECRETS_PROVIDER", provider)
    providers = [getattr(keystash, "_from_" + p) for p in ("env", "aws", "azure", "gcp", "oracle")]

    def step():
        for name in names[:2]:
            with contextlib.suppress(Exception):
                keystash.get_secret.__wrapped__(name)
            for fetch in providers:
                with contextlib.suppress(NotImplementedError):
                    fetch(name)

    assert_flat(step, secret_watch(*names[:2], *providers))


# --------------------------------------------------------------------------
# Every argument error.


class Text(str):
    pass


def argument_errors(app, request):
    endpoint = halvo_routes.halvo_internal_routes
    return [
        (middleware.add_central_auth, (), {}),
        (middleware.add_central_auth, (app, app), {}),
        (middleware.add_central_auth, (), {"application": app}),
        (middleware.add_central_auth, (app,), {"app": app}),
        (app.guard, (), {}),
        (app.guard, (request,), {}),
        (app.guard, (request, downstream, None), {}),
        (app.guard, (request,), {"request": request}),
        (app.guard, (), {"request": request}),
        (app.guard, (request, downstream), {"extra": 1}),
        (app.bootstrap, (1,), {}),
        (app.bootstrap, (), {"x": 1}),
        (endpoint, (), {}),
        (endpoint, (request, request), {}),
        (endpoint, (request,), {"request": request}),
        (endpoint, (), {"req": request}),
        (keystash.get_secret, (), {}),
        (keystash.get_secret, ("a", "b"), {}),
        (keystash.get_secret, (None,), {}),
        (keystash.get_secret, (Text("HALVO_SERVICE_SECRET"),), {}),
        (keystash.get_secret, (["unhashable"],), {}),
        (keystash.get_secret, (), {"key": "a"}),
        (keystash.get_secret.__wrapped__, (b"bytes",), {}),
        (keystash.get_secret.__wrapped__, ("a",), {"name": "a"}),
        (keystash._from_env, (), {}),
        (keystash._from_aws, (1,), {}),
    ]


def test_argument_errors(installed):
    request = make_request()
    calls = argument_errors(installed, request)

    def step():
        for function, args, kwargs in calls:
            raises(TypeError, function, *args, **kwargs)

    watched = [installed, request, *{id(function): function for function, _, _ in calls}.values()]
    assert_flat(step, watched, calls=max(CALLS // 10, 30))


# --------------------------------------------------------------------------
# The introspection engine, against a peer on the same loop.

from halvo_auth_sdk._introspect import Engine, IntrospectionError  # noqa: E402

ACTIVE_ANSWER = b'{"active": true, "user": "u", "roles": ["r"]}'
ENGINE_ANSWERS = {
    "active": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(ACTIVE_ANSWER), ACTIVE_ANSWER),
    "not-json": b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>",
    "redirect": b"HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n",
}


class LoopbackCentral:
    """Answers every request on a keep-alive connection with fixed bytes."""

    def __init__(self, loop, raw: bytes):
        self.raw = raw
        self.loop = loop

        def protocol():
            return _FixedAnswer(self)

        self.server = loop.run_until_complete(loop.create_server(protocol, "127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}/introspect"

    def close(self):
        self.server.close()
        self.loop.run_until_complete(self.server.wait_closed())


class _FixedAnswer(asyncio.Protocol):
    def __init__(self, central):
        self.central = central
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while b"\r\n\r\n" in self.buffer:
            _, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            self.transport.write(self.central.raw)


@pytest.fixture
def engine_on(loop):
    made = []

    def make(answer, **kwargs):
        central = LoopbackCentral(loop, ENGINE_ANSWERS[answer]) if answer else None
        url = central.url if central else f"http://127.0.0.1:{unused_port()}/introspect"
        engine = Engine(url, "id", "secret", **kwargs)
        made.append((engine, central))
        return engine

    yield make
    for engine, central in made:
        loop.run_until_complete(engine.aclose())
        if central:
            central.close()


async def introspect(engine, token):
    return await engine.introspect(token)


def engine_watch(engine):
    return [engine, Engine, IntrospectionError]


# A keep-alive connection retires after EXCHANGES_PER_CONNECTION exchanges
# and a new one opens, so the allocator's block count moves with that churn
# (the loop's selector map, transports, sockets) by a few dozen blocks either
# way per round. A leaked connection per retirement would still add tens of
# blocks each, hundreds per round.
ENGINE_BLOCKS = max(CALLS // 4, 8)


@pytest.mark.parametrize("answer", ["active", "not-json", "redirect", None], ids=lambda a: a or "refused")
def test_engine_exchanges(answer, engine_on, loop):
    engine = engine_on(answer)

    def step():
        try:
            loop.run_until_complete(introspect(engine, "token-1"))
        except IntrospectionError:
            assert answer != "active"

    calls = CALLS if answer else max(CALLS // 5, 60)
    assert_flat(step, engine_watch(engine), calls=calls, block_tolerance=max(calls // 4, 8))


def test_engine_cache_hits_and_evictions(engine_on, loop):
    engine = engine_on("active", cache_ttl=600, cache_size=8)
    tokens = [f"token-{i}" for i in range(16)]

    def step():
        for token in tokens[:4]:
            assert engine.cached(token) is not None or loop.run_until_complete(introspect(engine, token))
        loop.run_until_complete(introspect(engine, tokens[4 + step.turn % 12]))  # evicts the oldest
        step.turn += 1

    step.turn = 0
    assert_flat(step, engine_watch(engine), block_tolerance=ENGINE_BLOCKS)


def test_engine_single_flight_with_a_cancelled_waiter(engine_on, loop):
    engine = engine_on("active")

    async def two_waiters_one_cancelled():
        first = asyncio.ensure_future(engine.introspect("shared"))
        second = asyncio.ensure_future(engine.introspect("shared"))
        await asyncio.sleep(0)
        first.cancel()
        results = await asyncio.gather(first, second, return_exceptions=True)
        assert results[1]["active"] is True, results

    def step():
        loop.run_until_complete(two_waiters_one_cancelled())

    assert_flat(step, engine_watch(engine), block_tolerance=ENGINE_BLOCKS)
