"""CentralAuthMiddleware: what only the native ASGI middleware has.

Options, the Bearer challenge, the browser with an inactive token, logging,
the routes endpoint it answers itself, registration at lifespan start-up,
closing the introspection pool at shut-down, websockets, several workers.
The rules both guards share are in the behaviour table of test_guard_e2e.py.
Everything that crosses the network runs against uvicorn and a real central
service peer on 127.0.0.1.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import warnings

import httpx
import pytest
from fastapi import APIRouter, FastAPI, Request, WebSocket
from hypothesis import given, settings
from hypothesis import strategies as st
from starlette.requests import cookie_parser
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from conftest import clean_environment
from halvo_auth_sdk import asgi, keystash
from halvo_auth_sdk.asgi import CentralAuthMiddleware
from peers import LOGIN_URL, guard_options, serve, wait_until
from testing.fake_central import Answer, FakeCentral, unused_url

TOKEN = "tok-7f3a"
CLIENT_SECRET = "client-secret-9c1"
SERVICE_SECRET = "service-secret-41d"
ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})


def build_app(**fastapi_options) -> FastAPI:
    app = FastAPI(**fastapi_options)

    @app.get("/whoami")
    @app.post("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user, "roles": request.state.roles}

    @app.get("/health")
    def health(request: Request):
        return {"user": request.state.user, "roles": request.state.roles}

    @app.websocket("/ws")
    async def ws(websocket: WebSocket):
        await websocket.accept()
        await websocket.send_json({"user": websocket.state.user, "roles": websocket.state.roles})
        await websocket.close()

    reports = APIRouter(prefix="/reports")

    @reports.get("/daily")
    def daily():
        return []

    app.include_router(reports)
    return app


def options_for(central: FakeCentral, **overrides) -> dict:
    return guard_options(central, client_secret=CLIENT_SECRET, service_secret=SERVICE_SECRET) | overrides


@contextlib.contextmanager
def guarded(central: FakeCentral, app=None, **overrides):
    app = app or build_app()
    app.add_middleware(CentralAuthMiddleware, **options_for(central, **overrides))
    with serve(app) as served:
        yield served


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.reset()
    central.answer(ACTIVE)
    yield
    central.release()


@pytest.fixture(scope="module")
def service(central):
    with guarded(central) as served:
        yield served


def requests_to(central: FakeCentral, path: str):
    return [r for r in central.requests if r.path == path]


def ws_url(served, path: str) -> str:
    return "ws" + served.url(path)[len("http") :]


# ------------------------------------------------------------- options


def noop_app(scope, receive, send):
    raise AssertionError("not called")


@pytest.mark.parametrize(
    "option, value, error, fragment",
    [
        ("introspect_url", 42, TypeError, "introspect_url must be a str or None"),
        ("login_url", b"https://x", TypeError, "login_url must be a str or None"),
        ("client_secret", 1.5, TypeError, "client_secret must be a str or None"),
        ("service_secret", 7, TypeError, "service_secret must be a str or None"),
        ("introspect_url", "ftp://central/introspect", ValueError, "introspect_url must be an http:// or https:// URL"),
        ("introspect_url", "central/introspect", ValueError, "introspect_url must be an http:// or https:// URL"),
        ("register_url", "/register", ValueError, "register_url must be an http:// or https:// URL"),
        ("login_url", "login page", ValueError, "login_url must be an http:// or https:// URL or a path"),
        ("public_paths", "/health", TypeError, "public_paths must be a collection of str (not a single str)"),
        ("public_paths", ["/health", 3], TypeError, "public_paths must be a collection of str"),
        ("public_paths", ["health"], ValueError, "public_paths must be a collection of paths"),
        ("public_paths", 5, TypeError, "public_paths must be a collection of str"),
        ("timeout", "3", TypeError, "timeout must be a number"),
        ("timeout", True, TypeError, "timeout must be a number"),
        ("timeout", 0, ValueError, "timeout must be a finite number > 0"),
        ("timeout", float("inf"), ValueError, "timeout must be a finite number > 0"),
        ("timeout", float("nan"), ValueError, "timeout must be a finite number > 0"),
        ("cache_ttl", -1, ValueError, "cache_ttl must be a finite number >= 0"),
        ("cache_size", 1.0, TypeError, "cache_size must be an int"),
        ("cache_size", -1, ValueError, "cache_size must be an int >= 0"),
        ("max_introspections", 0, ValueError, "max_introspections must be an int >= 1"),
        ("max_introspections", None, TypeError, "max_introspections must be an int"),
        ("trusted_origins", "https://app.test", TypeError, "trusted_origins must be a collection of str"),
        ("trusted_origins", ["app.test"], ValueError, "trusted_origins must be a collection of origins"),
        ("trusted_origins", ["https://app.test/path"], ValueError, "trusted_origins must be a collection of origins"),
        ("register", 1, TypeError, "register must be a bool"),
        ("register_interval", "60", TypeError, "register_interval must be a number or None"),
        ("register_interval", 0.5, ValueError, "register_interval must be None or a finite number >= 1"),
        ("register_interval", float("inf"), ValueError, "register_interval must be None or a finite number >= 1"),
        ("stale_if_error", -1, ValueError, "stale_if_error must be a finite number >= 0"),
        ("stale_if_error", "5", TypeError, "stale_if_error must be a number"),
        ("stale_if_error", 30, ValueError, "stale_if_error needs the cache (cache_ttl > 0)"),
        ("negative_ttl", float("nan"), ValueError, "negative_ttl must be a finite number >= 0"),
        ("negative_ttl", None, TypeError, "negative_ttl must be a number"),
        ("breaker_threshold", -1, ValueError, "breaker_threshold must be an int >= 0"),
        ("breaker_threshold", 2.0, TypeError, "breaker_threshold must be an int"),
        ("breaker_cooldown", 0, ValueError, "breaker_cooldown must be a finite number > 0"),
        ("breaker_cooldown", True, TypeError, "breaker_cooldown must be a number"),
        ("app", None, TypeError, "app must be an ASGI application"),
    ],
)
def test_bad_option_values_fail_at_construction_naming_the_option(env, central, option, value, error, fragment):
    options = options_for(central)
    app = value if option == "app" else noop_app
    if option != "app":
        options[option] = value
    with pytest.raises(error) as info:
        CentralAuthMiddleware(app, **options)
    assert str(info.value).startswith("CentralAuthMiddleware: " + fragment), str(info.value)


def test_options_are_keyword_only_and_unknown_ones_refused(env):
    with pytest.raises(TypeError):
        CentralAuthMiddleware(noop_app, "http://127.0.0.1:9/i")
    with pytest.raises(TypeError, match="introspection_url"):
        CentralAuthMiddleware(noop_app, introspection_url="http://127.0.0.1:9/i")


@pytest.mark.parametrize(
    "environment, missing",
    [
        ({}, ["introspect_url (AUTH_INTROSPECT_URL)", "login_url (AUTH_LOGIN_URL)", "client_id (HALVO_CLIENT_ID)", "client_secret (HALVO_CLIENT_SECRET)"]),
        ({"AUTH_INTROSPECT_URL": "http://127.0.0.1:9/i", "HALVO_CLIENT_ID": "id"}, ["login_url (AUTH_LOGIN_URL)", "client_secret (HALVO_CLIENT_SECRET)"]),
        ({"AUTH_INTROSPECT_URL": "http://127.0.0.1:9/i", "AUTH_LOGIN_URL": "", "HALVO_CLIENT_ID": "id", "HALVO_CLIENT_SECRET": "s"}, ["login_url (AUTH_LOGIN_URL)"]),
    ],
)
def test_one_warning_names_each_unset_guard_setting(env, environment, missing):
    for name, value in environment.items():
        env.setenv(name, value)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        CentralAuthMiddleware(noop_app)
    (warning,) = caught
    assert warning.category is RuntimeWarning
    text = str(warning.message)
    for label in ["introspect_url", "login_url", "client_id", "client_secret"]:
        assert (label in text) == any(m.startswith(label) for m in missing), text
    assert all(m in text for m in missing)


def test_complete_settings_from_the_environment_give_no_warning_and_an_engine(env):
    for name, value in {
        "AUTH_INTROSPECT_URL": "http://127.0.0.1:9/introspect",
        "AUTH_LOGIN_URL": LOGIN_URL,
        "HALVO_CLIENT_ID": "id",
        "HALVO_CLIENT_SECRET": "secret",
    }.items():
        env.setenv(name, value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        middleware = CentralAuthMiddleware(noop_app)
    assert middleware.app is noop_app
    assert middleware.engine is not None


def test_without_introspection_settings_there_is_no_engine_and_tokens_get_503(env, central, client):
    app = build_app()
    with pytest.warns(RuntimeWarning, match="introspect_url"):
        middleware = CentralAuthMiddleware(app, login_url=LOGIN_URL, register=False)
    assert middleware.engine is None
    with serve(middleware) as served:
        response = client.get(served.url("/whoami"), headers={"authorization": f"Bearer {TOKEN}"})
    assert response.status_code == 503
    assert response.json() == {"detail": "Auth service unreachable"}
    assert central.requests == []


# ------------------------------------------------------------- answers


@pytest.mark.parametrize(
    "answer, headers, status, challenge",
    [
        (ACTIVE, {}, 401, "Bearer"),
        (ACTIVE, {"authorization": "Basic abc"}, 401, "Bearer"),
        (Answer.json({"active": False}), {"authorization": f"Bearer {TOKEN}"}, 401, 'Bearer error="invalid_token"'),
        (Answer.json({"active": "true"}), {"cookie": f"access_token={TOKEN}"}, 401, 'Bearer error="invalid_token"'),
        (Answer.json({"active": True}), {"authorization": f"Bearer {TOKEN}"}, 200, None),
        (Answer(body=b"nope"), {"authorization": f"Bearer {TOKEN}"}, 503, None),
    ],
)
def test_every_401_carries_a_bearer_challenge(service, central, client, answer, headers, status, challenge):
    central.answer(answer)
    response = client.get(service.url("/whoami"), headers={"accept": "application/json", **headers})
    assert response.status_code == status
    assert response.headers.get("www-authenticate") == challenge


@pytest.mark.parametrize("credentials", [{"authorization": f"Bearer {TOKEN}"}, {"cookie": f"access_token={TOKEN}"}])
def test_browser_with_an_inactive_token_goes_to_login(service, central, client, credentials):
    central.answer(Answer.json({"active": False}))
    target = "/whoami?tab=2"
    response = client.get(service.url(target), headers={"accept": "text/html,*/*", **credentials})
    assert response.status_code == 307
    quoted = urllib.parse.quote(service.url(target), safe="")
    assert response.headers["location"] == f"{LOGIN_URL}?redirect_url={quoted}"
    assert len(requests_to(central, "/introspect")) == 1


def test_without_a_login_page_browsers_get_401_instead_of_a_broken_redirect(env, central, client):
    with pytest.warns(RuntimeWarning, match="login_url"):
        with guarded(central, login_url=None) as served:
            response = client.get(served.url("/whoami"), headers={"accept": "text/html"})
    assert response.status_code == 401
    assert response.json() == {"detail": "Unauthorized"}


def test_public_paths_option_replaces_the_default(central, client):
    with guarded(central, public_paths=["/whoami"]) as served:
        assert client.get(served.url("/whoami")).json() == {"user": None, "roles": []}
        assert client.get(served.url("/health")).status_code == 401


@pytest.mark.parametrize("cache_ttl, introspections", [(0, 3), (60, 1)])
def test_cache_option_reuses_active_answers(central, client, cache_ttl, introspections):
    with guarded(central, cache_ttl=cache_ttl) as served:
        for _ in range(3):
            response = client.get(served.url("/whoami"), headers={"authorization": f"Bearer {TOKEN}"})
            assert response.json() == {"user": "ana", "roles": ["reader"]}
    assert len(requests_to(central, "/introspect")) == introspections


def test_trusted_origins_may_use_the_cookie_session(central, client):
    trusted = "https://app.example.com"
    cookie = {"cookie": f"access_token={TOKEN}"}
    with guarded(central, trusted_origins=[trusted + "/"]) as served:
        allowed = client.post(served.url("/whoami"), headers={**cookie, "origin": "HTTPS://App.Example.com"})
        refused = client.post(served.url("/whoami"), headers={**cookie, "origin": "https://other.example.com"})
        with connect(ws_url(served, "/ws"), additional_headers=cookie, origin=trusted, open_timeout=10) as ws:
            assert ws.recv(timeout=10) == '{"user":"ana","roles":["reader"]}'
    assert allowed.status_code == 200
    assert (refused.status_code, refused.json()) == (403, {"detail": "Cross-origin request refused"})


def test_state_is_created_when_the_server_gives_none(central):
    seen = {}

    async def app(scope, receive, send):
        seen.update(scope["state"])
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})

    middleware = CentralAuthMiddleware(app, **options_for(central))
    messages = []

    async def send(message):
        messages.append(message)

    async def receive():
        return {"type": "http.request", "body": b""}

    scope = {"type": "http", "method": "GET", "path": "/health", "root_path": "", "headers": [], "query_string": b""}
    asyncio.run(middleware(scope, receive, send))
    assert seen == {"user": None, "roles": []}
    assert messages[0]["status"] == 204

    scope = {"type": "http", "method": "GET", "path": "/x", "root_path": "", "query_string": b"",
             "headers": [(b"authorization", f"Bearer {TOKEN}".encode())]}
    asyncio.run(middleware(scope, receive, send))
    assert seen == {"user": "ana", "roles": ["reader"]}


def test_wraps_a_plain_asgi_application_directly(central, client):
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while (await receive())["type"] != "lifespan.shutdown":
                await send({"type": "lifespan.startup.complete"})
            await send({"type": "lifespan.shutdown.complete"})
            return
        body = repr((scope["state"]["user"], scope["state"]["roles"])).encode()
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})

    with serve(CentralAuthMiddleware(app, **options_for(central))) as served:
        assert client.get(served.url("/x"), headers={"authorization": f"Bearer {TOKEN}"}).text == "('ana', ['reader'])"
        assert client.get(served.url("/x")).status_code == 401
    assert len(requests_to(central, "/register")) == 1


# ------------------------------------------------------------- the routes endpoint


@pytest.mark.parametrize(
    "method, secret, status",
    [
        ("GET", SERVICE_SECRET, 200),
        ("GET", None, 403),
        ("GET", SERVICE_SECRET + "x", 403),
        ("GET", SERVICE_SECRET[:-1], 403),
        ("HEAD", SERVICE_SECRET, 200),
        ("POST", SERVICE_SECRET, 401),  # not the endpoint's method: guarded like any other request
    ],
)
def test_routes_endpoint_is_answered_by_the_middleware(service, central, client, method, secret, status):
    headers = {} if secret is None else {"X-Halvo-Service-Secret": secret}
    response = client.request(method, service.url("/__halvo__/routes"), headers=headers)
    assert response.status_code == status
    if status == 200 and method == "GET":
        assert response.json() == [
            {"path": "/health", "method": "GET"},
            {"path": "/reports/daily", "method": "GET"},
            {"path": "/whoami", "method": "GET"},
            {"path": "/whoami", "method": "POST"},
        ]
    assert requests_to(central, "/introspect") == []


def test_routes_endpoint_takes_the_secret_from_keystash_when_not_given(env, central, client):
    env.setenv("HALVO_SERVICE_SECRET", "from-keystash")
    with guarded(central, service_secret=None) as served:
        ok = client.get(served.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": "from-keystash"})
        refused = client.get(served.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET})
    assert ok.status_code == 200 and refused.status_code == 403


def test_routes_endpoint_stays_out_of_the_openapi_document(service, client):
    document = client.get(service.url("/openapi.json")).json()
    assert "/whoami" in document["paths"]
    assert not [path for path in document["paths"] if path.startswith("/__halvo__")]


@pytest.mark.parametrize("path", ["/__halvo__", "/__halvo__/", "/__halvo__/routes/", "/__halvo__/other"])
def test_other_paths_under_the_internal_prefix_are_guarded(service, client, path):
    assert client.get(service.url(path)).status_code == 401


def test_behind_a_root_path_public_paths_and_the_routes_endpoint_keep_working(central, client):
    app = build_app()
    app.add_middleware(CentralAuthMiddleware, **options_for(central))
    # the proxy strips "/svc"; the server puts it back as the root path
    with serve(app, root_path="/svc") as served:
        assert client.get(served.url("/health")).status_code == 200
        listing = client.get(served.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET})
        assert listing.status_code == 200
        assert client.get(served.url("/whoami")).status_code == 401
        redirect = client.get(served.url("/whoami"), headers={"accept": "text/html"})
        assert redirect.headers["location"].endswith(urllib.parse.quote(served.url("/svc/whoami"), safe=""))


# ------------------------------------------------------------- websockets


@pytest.mark.parametrize(
    "headers, answer, accepted",
    [
        ({}, ACTIVE, False),
        ({"authorization": f"Bearer {TOKEN}"}, ACTIVE, True),
        ({"authorization": f"Bearer {TOKEN}"}, Answer.json({"active": False}), False),
        ({"authorization": f"Bearer {TOKEN}"}, Answer(body=b"<html>"), False),
        ({"cookie": f"access_token={TOKEN}"}, ACTIVE, True),
        ({"cookie": f"access_token={TOKEN}", "origin": "<own>"}, ACTIVE, True),
        ({"cookie": f"access_token={TOKEN}", "origin": "http://evil.test"}, ACTIVE, False),
        ({"cookie": f"access_token={TOKEN}", "origin": "null"}, ACTIVE, False),
        ({"authorization": f"Bearer {TOKEN}", "origin": "http://evil.test"}, ACTIVE, True),
    ],
)
def test_websocket_handshakes_are_guarded(service, central, headers, answer, accepted):
    central.answer(answer)
    own = service.base_url
    headers = {name: own if value == "<own>" else value for name, value in headers.items()}
    origin = headers.pop("origin", None)
    if accepted:
        with connect(ws_url(service, "/ws"), additional_headers=headers, origin=origin, open_timeout=10) as ws:
            assert ws.recv(timeout=10) == '{"user":"ana","roles":["reader"]}'
    else:
        with pytest.raises(InvalidStatus) as info:
            connect(ws_url(service, "/ws"), additional_headers=headers, origin=origin, open_timeout=10)
        assert info.value.response.status_code == 403


# ------------------------------------------------------------- logging


def test_refusals_and_failures_are_logged_without_tokens_or_secrets(central, client, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo_auth_sdk")
    bearer = {"authorization": f"Bearer {TOKEN}"}
    # A service of its own: a failed exchange is said once a minute per cause,
    # the ones after it at DEBUG.
    with guarded(central, register=False) as service:
        client.get(service.url("/whoami"))
        central.answer(Answer.json({"active": False}))
        client.get(service.url("/whoami"), headers=bearer)
        central.answer(Answer(body=b"not json"))
        client.get(service.url("/whoami"), headers=bearer)
        client.get(service.url("/whoami"), headers=bearer)
        client.post(service.url("/whoami"), headers={"cookie": f"access_token={TOKEN}", "origin": "http://evil.test"})
        client.get(service.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": "guess"})
    records = [r for r in caplog.records if r.name == "halvo_auth_sdk"]
    expected = [
        ("refused '/whoami': no usable token", "DEBUG"),
        ("refused '/whoami': token not active", "INFO"),
        ("refused '/whoami': introspection failed (IntrospectionError: ", "WARNING"),
        ("refused '/whoami': introspection failed (IntrospectionError: ", "DEBUG"),
        ("refused '/whoami': cross-origin use of the session cookie", "WARNING"),
        ("refused the routes listing: wrong or missing service secret", "WARNING"),
    ]
    assert len(records) == len(expected), [r.getMessage() for r in records]
    for record, (start, level) in zip(records, expected):
        assert record.getMessage().startswith(start) and record.levelname == level, record.getMessage()
    for record in records:
        for secret in (TOKEN, CLIENT_SECRET, SERVICE_SECRET, "guess"):
            assert secret not in record.getMessage()


# ------------------------------------------------------------- lifespan


def registration_app_with_lifespan(events: list):
    @contextlib.asynccontextmanager
    async def lifespan(app):
        events.append("application started")
        yield {"shared": 1}
        events.append("application stopped")

    return build_app(lifespan=lifespan)


@pytest.mark.parametrize("kind", ["lifespan", "on_event", "none"])
def test_registration_runs_after_the_application_s_own_start_up(env, central, client, caplog, kind):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    events: list = []
    central.answer(lambda received: events.append("registered") or Answer.text("ok"), path="/register")
    if kind == "lifespan":
        app = registration_app_with_lifespan(events)
    else:
        app = build_app()
        if kind == "on_event":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                app.on_event("startup")(lambda: events.append("application started"))
    with guarded(central, app=app) as served:
        started = list(events)
        assert client.get(served.url("/health")).status_code == 200
    expected = ["registered"] if kind == "none" else ["application started", "registered"]
    assert started == expected
    (registration,) = requests_to(central, "/register")
    assert registration.method == "POST"
    assert registration.query == [("name", "orders"), ("base_url", "http://orders.internal")]
    assert registration.header("x-halvo-service-secret") == SERVICE_SECRET
    messages = [r.getMessage() for r in caplog.records if r.name == "halvo_auth_sdk"]
    assert messages[-1] == "registered with the central service (HTTP 200)"
    assert not [m for m in messages if SERVICE_SECRET in m]


@pytest.mark.parametrize(
    "overrides, answer, level, fragment",
    [
        ({"register_url": "<unused>"}, None, "ERROR", "registration failed: ConnectError"),
        ({}, Answer.text("who are you", status=401), "WARNING", "refused the registration (HTTP 401): who are you"),
        ({"register_url": None}, None, "WARNING", "register_url (AUTH_REGISTER_URL) is not set"),
        ({"service_secret": None}, None, "WARNING", "the service secret (HALVO_SERVICE_SECRET) is not set"),
    ],
)
def test_registration_failure_never_stops_the_application(env, central, client, caplog, overrides, answer, level, fragment):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    if answer is not None:
        central.answer(answer, path="/register")
    overrides = {k: unused_url("/register") if v == "<unused>" else v for k, v in overrides.items()}
    with guarded(central, **overrides) as served:
        assert client.get(served.url("/whoami"), headers={"authorization": f"Bearer {TOKEN}"}).status_code == 200
    records = [r for r in caplog.records if r.name == "halvo_auth_sdk" and fragment in r.getMessage()]
    assert [r.levelname for r in records] == [level]


class TricklingRegistrar:
    """A registration endpoint on 127.0.0.1 that answers one byte at a time:
    each byte well inside a per-read time-out, the whole answer far beyond
    the middleware's. Records whether the caller hung up before the end."""

    BODY_BYTES = 60
    PAUSE = 0.1  # seconds between bytes: 6 s in all

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(15)
        self.abandoned = threading.Event()
        self.finished = threading.Event()
        self.thread = threading.Thread(target=self.serve_one, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.listener.getsockname()[1], path)

    def serve_one(self):
        with contextlib.suppress(OSError), self.listener:
            connection, _ = self.listener.accept()
            with connection:
                received = b""
                while b"\r\n\r\n" not in received:
                    chunk = connection.recv(4096)
                    if not chunk:
                        return
                    received += chunk
                head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.BODY_BYTES
                try:
                    connection.sendall(head)
                    for _ in range(self.BODY_BYTES):
                        time.sleep(self.PAUSE)
                        connection.sendall(b"x")
                        connection.settimeout(0)
                        with contextlib.suppress(BlockingIOError):
                            if connection.recv(1) == b"":  # the caller closed its end
                                raise ConnectionResetError
                        connection.settimeout(15)
                except OSError:
                    self.abandoned.set()
                    return
                self.finished.set()


def test_a_trickling_registration_is_bounded_by_the_timeout(central, client, caplog):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    registrar = TricklingRegistrar()
    with guarded(central, register_url=registrar.url("/register"), timeout=1.0) as served:
        # start-up completed before the answer did
        assert not registrar.finished.is_set()
        assert client.get(served.url("/health")).status_code == 200
    assert registrar.abandoned.wait(10)
    assert not registrar.finished.is_set()
    failures = [r.getMessage() for r in caplog.records if r.name == "halvo_auth_sdk" and r.levelname == "ERROR"]
    assert failures == ["registration failed: TimeoutError: "], failures
    registrar.thread.join(10)


def test_logs_show_neither_credentials_in_a_url_nor_raw_control_characters(central, client, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo_auth_sdk")
    register_url = central.url("/register").replace("http://", "http://registrar:url-password@")
    with guarded(central, register_url=register_url) as served:
        client.get(served.url("/who%0Aami"))  # a forged second log line, if written raw
    messages = [r.getMessage() for r in caplog.records if r.name == "halvo_auth_sdk"]
    assert any(m.startswith("registering 'orders' at http://***@127.0.0.1:") for m in messages), messages
    assert "refused '/who\\nami': no usable token" in messages, messages
    assert not [m for m in messages if "url-password" in m or "\n" in m]
    (registration,) = requests_to(central, "/register")
    assert (registration.header("authorization") or "").startswith("Basic ")  # the credentials still go to the server


def test_register_false_does_not_register(central, client):
    with guarded(central, register=False) as served:
        assert client.get(served.url("/health")).status_code == 200
    assert requests_to(central, "/register") == []


def test_shut_down_closes_the_introspection_pool(peer):
    """Driven by hand so the pool is looked at while the event loop still runs."""
    central = peer
    central.answer(ACTIVE)
    app = build_app()
    middleware = CentralAuthMiddleware(app, **options_for(central, register=False))

    async def main():
        lifespan_in: asyncio.Queue = asyncio.Queue()
        lifespan_out: asyncio.Queue = asyncio.Queue()
        task = asyncio.create_task(middleware({"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}},
                                              lifespan_in.get, lifespan_out.put))
        await lifespan_in.put({"type": "lifespan.startup"})
        assert (await lifespan_out.get())["type"] == "lifespan.startup.complete"

        sent = []

        async def receive():
            return {"type": "http.request", "body": b""}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "method": "GET", "path": "/whoami", "root_path": "", "query_string": b"",
                 "headers": [(b"authorization", f"Bearer {TOKEN}".encode()), (b"host", b"svc")], "state": {},
                 "scheme": "http", "server": ("svc", 80), "http_version": "1.1"}
        await middleware(scope, receive, send)
        assert sent[0]["status"] == 200
        opened = await asyncio.to_thread(wait_until, lambda: central.open_connections == 1)
        await lifespan_in.put({"type": "lifespan.shutdown"})
        assert (await lifespan_out.get())["type"] == "lifespan.shutdown.complete"
        closed = await asyncio.to_thread(wait_until, lambda: central.open_connections == 0)
        await task
        return opened, closed

    assert asyncio.run(main()) == (True, True)


# ------------------------------------------------------------- several workers


WORKER_APP = """
import os
from fastapi import FastAPI
from halvo_auth_sdk.asgi import CentralAuthMiddleware

app = FastAPI()


@app.get("/pid")
def pid():
    return {"pid": os.getpid()}


app.add_middleware(CentralAuthMiddleware)
"""


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_two_workers_both_guard_and_register(central, tmp_path):
    (tmp_path / "worker_app.py").write_text(WORKER_APP, encoding="utf-8")
    port = free_port()
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_", "SECRETS_"))}
    environment.update(
        AUTH_INTROSPECT_URL=central.url("/introspect"),
        AUTH_LOGIN_URL=LOGIN_URL,
        HALVO_CLIENT_ID="svc-id",
        HALVO_CLIENT_SECRET=CLIENT_SECRET,
        AUTH_REGISTER_URL=central.url("/register"),
        SERVICE_NAME="orders",
        SERVICE_BASE_URL="http://orders.internal",
        HALVO_SERVICE_SECRET=SERVICE_SECRET,
    )
    command = [sys.executable, "-m", "uvicorn", "worker_app:app", "--workers", "2", "--host", "127.0.0.1",
               "--port", str(port), "--log-level", "warning"]
    output = open(tmp_path / "server.log", "wb")  # a file, so a chatty server can never block on a full pipe
    server = subprocess.Popen(command, cwd=tmp_path, env=environment, stdout=output, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: len(requests_to(central, "/register")) == 2, timeout=60), (
            server.poll(),
            (tmp_path / "server.log").read_text(errors="replace"),
        )
        url = f"http://127.0.0.1:{port}/pid"
        pids = set()
        for _ in range(300):  # fresh connections, so both workers get some
            with httpx.Client(trust_env=False, timeout=10) as fresh:
                assert fresh.get(url).status_code == 401
                answer = fresh.get(url, headers={"authorization": f"Bearer {TOKEN}"})
            assert answer.status_code == 200
            pids.add(answer.json()["pid"])
            if len(pids) == 2:
                break
        assert len(pids) == 2
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(10)
        output.close()
    registrations = requests_to(central, "/register")
    assert all(r.header("x-halvo-service-secret") == SERVICE_SECRET for r in registrations)


# ------------------------------------------------------------- the cookie rule


COOKIE_CASES = [
    "access_token=abc",
    "a=1; access_token=abc; b=2",
    "access_token=first; access_token=second",
    "access_token = spaced ;other=x",
    "access_token=a=b=c",
    'access_token="quoted"',
    'access_token="esc\\"aped"',
    'access_token="\\101\\102C"',
    'access_token="\\400"',
    'access_token="\\012"',
    'access_token="back\\\\slash"',
    'access_token="unterminated',
    'access_token=""',
    'access_token="',
    "access_token",
    "=access_token",
    "access_token=",
    "; ;access_token=x;;",
    "\xa0access_token=nbsp\xa0",
    "\x85access_token=\x1cx\x1f",
    "ACCESS_TOKEN=upper",
    "access_token\t=\ttabbed",
    "xaccess_token=no",
    "",
]


def starlette_value(header: str):
    return cookie_parser(header).get("access_token")


def native_value(header: str):
    value = asgi._cookie_value(header.encode("latin-1"), b"access_token")
    return None if value is None else value.decode("latin-1")


@pytest.mark.parametrize("header", COOKIE_CASES)
def test_cookie_is_parsed_as_the_framework_parses_it(header):
    assert native_value(header) == starlette_value(header)


@settings(max_examples=400, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.sampled_from(["access_token", "access_token=", ";", "=", '"', "\\", " ", "\t", "\xa0", "\x85", "\n"]),
            st.text(alphabet=st.sampled_from('ab01234567;= "\\\t\n\xa0\x85\x1c\xe9'), max_size=6),
        ),
        max_size=12,
    ).map("".join)
)
def test_cookie_parsing_agrees_with_the_framework_on_any_header(header):
    assert native_value(header) == starlette_value(header)
