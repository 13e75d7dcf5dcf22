"""Start-up registration: route collection, progress lines, the registration POST."""

from __future__ import annotations

import builtins
import contextlib
import os
from types import SimpleNamespace

import httpx
import pytest
from fastapi import APIRouter, FastAPI
from starlette.applications import Starlette

from conftest import FakeHttpx, RecordingApp, run
from halvo_auth_sdk import middleware
from halvo_auth_sdk.middleware import add_central_auth
from peers import serve
from testing.fake_central import Answer, unused_url

pytestmark = pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning")

SECRET = "the-shared-secret"
NAME = "orders"
BASE_URL = "http://svc.test:8000/orders?zone=eu&x=1"


def route(path, methods):
    return SimpleNamespace(path=path, methods=methods)


def record(path, method):
    return {"path": path, "method": method}


def progress(collected, register_url, last, name=NAME, base_url=BASE_URL):
    """The lines a start-up prints, in order."""
    return [
        "🔥 Halvo bootstrap started",
        "📌 Collecting routes...",
        f"✅ Collected: {collected}",
        "",
        "📡 Registering service with Auth Service...",
        f"SERVICE_NAME = {name}",
        f"SERVICE_BASE_URL = {base_url}",
        f"AUTH_REGISTER_URL = {register_url}",
        last,
    ]


async def httpx_failure_text(url):
    """What the HTTP client library says when this registration request fails."""
    async with httpx.AsyncClient() as client:
        try:
            await client.post(url, params={"name": NAME, "base_url": BASE_URL}, headers={"X-Halvo-Service-Secret": SECRET})
        except Exception as error:  # noqa: BLE001 - we want its text, whatever it is
            return str(error)
    raise AssertionError("the request was expected to fail")


@pytest.fixture
def settings(env, peer):
    env.setenv("SERVICE_NAME", NAME)
    env.setenv("SERVICE_BASE_URL", BASE_URL)
    env.setenv("AUTH_REGISTER_URL", peer.url("/register"))
    env.setenv("HALVO_SERVICE_SECRET", SECRET)
    return env


def out_lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


# ------------------------------------------------- against a real peer


def test_normal_start_up(settings, peer, installed, capsys):
    peer.answer(Answer.text('{"registered":true}'))
    app = installed([route("/items", ["GET", "HEAD"]), route("/items", ["POST"])])
    capsys.readouterr()

    assert run(app.bootstrap()) is None

    collected = [record("/items", "GET"), record("/items", "POST")]
    assert middleware.REGISTERED_ROUTES == collected
    output = capsys.readouterr().out
    assert output.split("\n")[:-1] == progress(
        collected, peer.url("/register"), '📡 Registration Response: 200 {"registered":true}'
    )
    assert SECRET not in output
    (received,) = peer.requests
    assert received.method == "POST" and received.path == "/register"
    assert received.query == [("name", NAME), ("base_url", BASE_URL)]
    assert received.header("x-halvo-service-secret") == SECRET
    assert received.header("x-client-id") is None and received.header("x-client-secret") is None
    assert received.body == b""


def test_central_service_refuses(settings, peer, installed, capsys):
    peer.answer(Answer.text("denied", status=401))
    app = installed([route("/a", ["GET"])])
    run(app.bootstrap())
    assert out_lines(capsys) == progress([record("/a", "GET")], peer.url("/register"), "📡 Registration Response: 401 denied")


def test_nobody_listening(settings, installed, capsys):
    url = unused_url("/register")
    settings.setenv("AUTH_REGISTER_URL", url)
    app = installed()
    expected = "❌ Registration failed: " + run(httpx_failure_text(url))
    assert run(app.bootstrap()) is None
    assert out_lines(capsys) == progress([], url, expected)


def test_register_url_unset(settings, installed, capsys):
    settings.delenv("AUTH_REGISTER_URL")
    app = installed()
    expected = "❌ Registration failed: " + run(httpx_failure_text(None))
    assert run(app.bootstrap()) is None
    assert out_lines(capsys) == progress([], None, expected)


def test_unset_settings_print_none(settings, peer, installed, capsys):
    settings.delenv("SERVICE_NAME")
    settings.delenv("SERVICE_BASE_URL")
    app = installed()
    run(app.bootstrap())
    lines = out_lines(capsys)
    assert lines[5:7] == ["SERVICE_NAME = None", "SERVICE_BASE_URL = None"]
    assert lines[-1] == "📡 Registration Response: 200 {}"
    assert len(peer.requests) == 1  # None values are handed to the client library as they are


def test_settings_are_read_at_each_start_up(settings, peer, installed, capsys):
    app = installed()
    run(app.bootstrap())
    settings.setenv("SERVICE_NAME", "renamed")
    run(app.bootstrap())
    names = [line for line in out_lines(capsys) if line.startswith("SERVICE_NAME")]
    assert names == [f"SERVICE_NAME = {NAME}", "SERVICE_NAME = renamed"]
    assert [r.query[0] for r in peer.requests] == [("name", NAME), ("name", "renamed")]


def test_unknown_secrets_provider_stops_after_collection(settings, peer, installed, capsys, monkeypatch):
    settings.setenv("SECRETS_PROVIDER", "no-such-provider")
    app = installed([route("/a", ["GET"])])
    reads = []
    monkeypatch.setattr(middleware, "os", SimpleNamespace(getenv=lambda *a: reads.append(a) or "value"))
    with pytest.raises(Exception) as info:
        run(app.bootstrap())
    assert info.value.args == ("Unknown SECRETS_PROVIDER 'no-such-provider'",)
    assert reads == [("HALVO_REGISTER",), ("SERVICE_NAME",), ("SERVICE_BASE_URL",), ("AUTH_REGISTER_URL",)]
    assert out_lines(capsys) == [
        "🔥 Halvo bootstrap started",
        "📌 Collecting routes...",
        "✅ Collected: [{'path': '/a', 'method': 'GET'}]",
    ]
    assert peer.requests == []


# ------------------------------------------------------- route collection


class Weird:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = None


class BadPath:
    methods = ["GET"]

    @property
    def path(self):
        raise ValueError("bad path")


def test_collection_rules(settings, installed, capsys):
    routes = [
        route("/", ["GET"]),
        route(None, ["GET"]),
        route("", ["GET"]),
        SimpleNamespace(methods=["GET"]),  # no path
        SimpleNamespace(path="/mounted"),  # no methods: nothing, silently
        route("/docs", ["GET"]),
        route("/docsearch", ["GET"]),
        route("/openapi.json", ["GET"]),
        route("/openapix", ["GET"]),
        route("/__halvo__/routes", ["GET"]),
        route("/__halvo__x", ["GET"]),
        route("/redoc", ["GET", "HEAD"]),  # not excluded here
        route("/redoc/x", ["PUT"]),
        route("/m", ["DELETE", "HEAD", "get", "PATCH", "OPTIONS", "PUT", "POST", "GET"]),
        route("/dup", ("GET",)),
        route("/dup", ("GET",)),
        route("/docs/broken", None),  # excluded before its methods are looked at
    ]
    app = installed(routes)
    run(app.bootstrap())
    collected = [
        record("/", "GET"),
        record("/redoc", "GET"),
        record("/redoc/x", "PUT"),
        record("/m", "DELETE"),
        record("/m", "PATCH"),
        record("/m", "PUT"),
        record("/m", "POST"),
        record("/m", "GET"),
        record("/dup", "GET"),
        record("/dup", "GET"),
    ]
    assert middleware.REGISTERED_ROUTES == collected
    assert out_lines(capsys)[:3] == ["🔥 Halvo bootstrap started", "📌 Collecting routes...", f"✅ Collected: {collected}"]


def test_failing_routes_are_reported_and_skipped(settings, installed, capsys):
    routes = [
        route("/a", ["GET"]),
        route("/none", None),
        route(5, ["GET"]),
        BadPath(),
        route("/partial", ["POST", Weird(), "GET"]),
        route("/b", ["POST"]),
    ]
    app = installed(routes)
    run(app.bootstrap())
    collected = [record("/a", "GET"), record("/partial", "POST"), record("/b", "POST")]
    assert middleware.REGISTERED_ROUTES == collected
    assert out_lines(capsys)[:7] == [
        "🔥 Halvo bootstrap started",
        "📌 Collecting routes...",
        "❌ Error collecting route: 'NoneType' object is not iterable",
        "❌ Error collecting route: 'int' object has no attribute 'startswith'",
        "❌ Error collecting route: bad path",
        "❌ Error collecting route: cannot compare",
        f"✅ Collected: {collected}",
    ]


def test_same_list_object_holds_the_latest_start_up(settings, installed, capsys):
    held = middleware.REGISTERED_ROUTES
    run(installed([route("/first", ["GET"])]).bootstrap())
    assert held == [record("/first", "GET")]
    run(installed([route("/second", ["POST"])]).bootstrap())
    assert middleware.REGISTERED_ROUTES is held
    assert held == [record("/second", "POST")]


def docs_only_app():
    return FastAPI()  # /openapi.json, /docs, /docs/oauth2-redirect and /redoc, each GET and HEAD


def nested_app():
    app = FastAPI()
    app.add_api_route("/items", lambda: "ok", methods=["GET"])
    outer = APIRouter()
    outer.add_api_route("/o", lambda: "ok", methods=["POST"])
    inner = APIRouter()
    inner.add_api_route("/leaf", lambda: "ok", methods=["GET"])
    outer.include_router(inner, prefix="/inner")
    app.include_router(outer, prefix="/v1")
    app.mount("/static", Starlette())
    app.add_api_websocket_route("/ws", lambda websocket: None)
    app.add_api_route("/z", lambda: "ok", methods=["GET"])
    return app


@pytest.mark.parametrize(
    "build, collected",
    [
        (docs_only_app, [record("/redoc", "GET")]),
        (
            nested_app,
            [
                record("/redoc", "GET"),
                record("/items", "GET"),
                record("/v1/o", "POST"),
                record("/v1/inner/leaf", "GET"),
                record("/z", "GET"),
            ],
        ),
    ],
    ids=["docs-only", "nested-routers"],
)
def test_fastapi_application_routes(settings, capsys, build, collected):
    app = build()
    add_central_auth(app)
    (bootstrap,) = [h for h in app.router.on_startup if getattr(h, "__name__", "") == "halvo_bootstrap"]
    run(bootstrap())
    assert middleware.REGISTERED_ROUTES == collected
    assert out_lines(capsys)[:3] == ["🔥 Halvo bootstrap started", "📌 Collecting routes...", f"✅ Collected: {collected}"]


# ----------------------------------------------- uncaught failures


class Stop(BaseException):
    pass


class Halting:
    path = "/halt"

    @property
    def methods(self):
        raise Stop()


def without_routes():
    app = RecordingApp()
    del app.routes
    return app


@pytest.mark.parametrize(
    "make_app, error",
    [
        (without_routes, AttributeError),
        (lambda: RecordingApp([route("/a", ["GET"]), Halting()]), Stop),
    ],
    ids=["no-routes-attribute", "base-exception-in-a-route"],
)
def test_uncaught_collection_failures(settings, capsys, make_app, error):
    app = make_app()
    add_central_auth(app)
    with pytest.raises(error):
        run(app.bootstrap())
    assert out_lines(capsys) == ["🔥 Halvo bootstrap started", "📌 Collecting routes..."]


def test_missing_registered_routes(settings, installed, capsys, monkeypatch):
    app = installed([route("/a", ["GET"])])
    monkeypatch.delattr(middleware, "REGISTERED_ROUTES")
    with pytest.raises(NameError) as info:
        run(app.bootstrap())
    assert str(info.value) == "name 'REGISTERED_ROUTES' is not defined"
    assert out_lines(capsys) == ["🔥 Halvo bootstrap started"]


def test_print_is_the_builtin_taken_at_import(settings, installed, capsys, monkeypatch):
    replaced = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: replaced.append(a))
    run(installed().bootstrap())
    assert replaced == []
    assert out_lines(capsys)[0] == "🔥 Halvo bootstrap started"


# --------------------------------------- the registration block, with substitutes


@pytest.fixture
def registration(settings, installed, monkeypatch):
    fake = FakeHttpx(status_code=201, text="created")
    monkeypatch.setattr(middleware, "httpx", fake)
    return SimpleNamespace(fake=fake, app=installed([route("/a", ["GET"])]), url=os.environ["AUTH_REGISTER_URL"])


def test_registration_call_exactly(registration, monkeypatch, capsys):
    secrets = []
    monkeypatch.setattr(middleware, "get_secret", lambda *a: secrets.append(a) or "substitute-secret")
    fake = registration.fake
    assert run(registration.app.bootstrap()) is None
    assert secrets == [("HALVO_SERVICE_SECRET",)]
    assert fake.steps() == ["AsyncClient", "aenter", "post", "status_code", "text", "aexit"]
    assert fake.event("AsyncClient")[1:] == ((), {})  # the library's defaults
    _, args, kwargs = fake.event("post")
    assert args == (registration.url,)
    assert list(kwargs) == ["params", "headers"]
    assert list(kwargs["params"].items()) == [("name", NAME), ("base_url", BASE_URL)]
    assert kwargs["headers"] == {"X-Halvo-Service-Secret": "substitute-secret"}
    assert fake.event("aexit")[1] == (None, None, None)
    assert out_lines(capsys)[-1] == "📡 Registration Response: 201 created"


@pytest.mark.parametrize("step", ["post", "status_code", "text"])
@pytest.mark.parametrize("message", ["went wrong", ""])
def test_request_failures_are_printed_and_swallowed(registration, capsys, step, message):
    fake = registration.fake
    fake.fail[step] = RuntimeError(message)
    assert run(registration.app.bootstrap()) is None
    output = capsys.readouterr().out
    assert output.endswith(f"\n❌ Registration failed: {message}\n")  # an empty message leaves a trailing blank
    assert "📡 Registration Response" not in output
    assert fake.event("aexit")[1] == (None, None, None)


@pytest.mark.parametrize("step", ["create", "aenter", "aexit"])
def test_client_failures_propagate(registration, capsys, step):
    failure = OSError("client trouble")
    registration.fake.fail[step] = failure
    with pytest.raises(OSError) as info:
        run(registration.app.bootstrap())
    assert info.value is failure
    assert "❌" not in capsys.readouterr().out


@pytest.mark.parametrize("suppressed", [False, True])
def test_non_exception_during_the_request_reaches_the_client_exit(registration, capsys, suppressed):
    fake = registration.fake
    failure = Stop()
    fake.fail["post"] = failure
    fake.aexit_result = suppressed
    coroutine = registration.app.bootstrap()
    if suppressed:
        with pytest.raises(StopIteration) as info:
            coroutine.send(None)  # the substitutes never suspend
        assert info.value.value is None
    else:
        with pytest.raises(Stop) as info:
            coroutine.send(None)
        assert info.value is failure
    exc_type, exc_value, _ = fake.event("aexit")[1]
    assert exc_type is Stop and exc_value is failure
    assert "❌" not in capsys.readouterr().out


# ----------------------------------------------- real start-ups under uvicorn


def plain_app(events):
    return FastAPI()


def lifespan_app(events):
    @contextlib.asynccontextmanager
    async def lifespan(app):
        events.append("enter")
        yield
        events.append("exit")

    return FastAPI(lifespan=lifespan)


@pytest.mark.parametrize("build", [plain_app, lifespan_app], ids=["plain", "lifespan"])
def test_registration_runs_once_per_start_up(settings, peer, capsys, build):
    peer.answer(Answer.text("ok"))
    events = []
    app = build(events)
    app.add_api_route("/items", lambda: "ok", methods=["GET"])
    add_central_auth(app)
    for start in (1, 2):
        with serve(app) as served:
            assert len(peer.requests) == start  # registered during start-up, before serving
            assert httpx.get(served.url("/items"), trust_env=False).status_code == 401  # guarded
    output = capsys.readouterr().out
    assert output.count("🔥 Halvo bootstrap started") == 2
    assert output.count("📡 Registration Response: 200 ok") == 2
    assert middleware.REGISTERED_ROUTES == [record("/redoc", "GET"), record("/items", "GET")]
    assert all(r.path == "/register" and r.query == [("name", NAME), ("base_url", BASE_URL)] for r in peer.requests)
    if build is lifespan_app:
        assert events == ["enter", "exit", "enter", "exit"]
