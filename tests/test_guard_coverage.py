"""What the guard covers, tried with an attacker's own bytes, for both ways
of installing it (``add_central_auth`` and ``CentralAuthMiddleware``).

A guarded FastAPI application served by uvicorn, a real introspection peer,
all on 127.0.0.1. Requests whose bytes a client library would normalise (Host
header tricks, control characters and dot segments in paths, latin-1 tokens)
go over raw sockets; websockets use a real websocket client.
"""

from __future__ import annotations

import contextlib
import socket
import warnings

import httpx
import pytest
import websockets
from fastapi import FastAPI, Request, WebSocket
from fastapi.staticfiles import StaticFiles
from websockets.sync.client import connect

from conftest import clean_environment, install_guard
from halvo_auth_sdk.middleware import add_central_auth
from peers import guard_environment, serve
from testing.fake_central import Answer

pytestmark = pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning")

ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})
SERVICE_SECRET = "coverage-service-secret"
UNAUTHORIZED = (401, {"detail": "Unauthorized"})
REFUSED = (403, {"detail": "Cross-origin request refused"})


def build_app(static_dir, handshakes: list, install: str) -> FastAPI:
    app = FastAPI()

    def seen(request: Request, **found):
        return {"reached": True, "user": getattr(request.state, "user", None), **found}

    def secret(request: Request):
        return seen(request)

    def transfer(request: Request):
        return seen(request)

    def transfer_status(request: Request):
        return seen(request)

    def reports(request: Request, tenant: str):
        return seen(request, tenant=tenant)

    def page(request: Request, slug: str):
        return seen(request, slug=slug)

    app.add_api_route("/health", lambda: "healthy", methods=["GET"])
    app.add_api_route("/secret", secret, methods=["GET"])
    app.add_api_route("/transfer", transfer, methods=["POST"])
    app.add_api_route("/transfer", transfer_status, methods=["GET"])
    app.add_api_route("/{tenant}/reports", reports, methods=["GET"])
    app.add_api_route("/{slug}", page, methods=["GET"])

    @app.websocket("/ws")
    async def chat(websocket: WebSocket):
        handshakes.append(websocket.url.path)
        await websocket.accept()
        state = websocket.state
        await websocket.send_json({"user": getattr(state, "user", None), "roles": getattr(state, "roles", None)})
        await websocket.close()

    install_guard(app, install)
    # Everything no route takes is a file; the private one must stay private.
    app.mount("/", StaticFiles(directory=static_dir))
    return app


@contextlib.contextmanager
def guarded_service(central, static_dir, install, *, root_path=""):
    with guard_environment(central, service_secret=SERVICE_SECRET):
        handshakes: list = []
        with serve(build_app(static_dir, handshakes, install), root_path=root_path) as served:
            served.handshakes = handshakes
            yield served


@pytest.fixture(scope="module")
def static_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("static")
    (folder / "private.txt").write_text("private file")
    (folder / "__halvo__").mkdir()
    return folder


@pytest.fixture(scope="module")
def service(central, static_dir, install):
    with guarded_service(central, static_dir, install) as served:
        yield served


@pytest.fixture(scope="module")
def proxied(central, static_dir, install):
    with guarded_service(central, static_dir, install, root_path="/svc") as served:
        yield served


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.reset()
    central.answer(ACTIVE)
    yield
    central.release()


def introspections(central):
    return [r for r in central.requests if r.path == "/introspect"]


def raw(served, request_line: bytes, *headers: bytes, host: bytes | None = None) -> tuple[int, bytes]:
    """Sends the request exactly as given; returns the status and body."""
    address = served.base_url.removeprefix("http://")
    host_name, port = address.split(":")
    lines = [request_line, b"Host: " + (address.encode() if host is None else host), b"Connection: close", *headers]
    with socket.create_connection((host_name, int(port)), timeout=10) as sock:
        sock.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def answer_of(status, body):
    return status, httpx.Response(status, content=body).json()


# ------------------------------------------------------ the routed path decides


@pytest.mark.parametrize(
    "request_line, host",
    [
        (b"GET /secret HTTP/1.1", b"x/health?"),  # a URL rebuilt from Host reads "/health"
        (b"GET /health%09 HTTP/1.1", None),  # the URL parser drops TAB, CR and LF; the router does not
        (b"GET /heal%0Ath HTTP/1.1", None),
        (b"GET /docs%0D HTTP/1.1", None),
        (b"GET /openapi.json%09 HTTP/1.1", None),
        (b"GET /__halvo__/reports HTTP/1.1", None),  # served by /{tenant}/reports
        (b"GET /__halvo__/../private.txt HTTP/1.1", None),  # served by the static files
        (b"GET /__halvo__/%2e%2e/private.txt HTTP/1.1", None),
        (b"GET /__halvo__/..%2fprivate.txt HTTP/1.1", None),
        (b"GET /__halvo__/routes/ HTTP/1.1", None),
    ],
)
def test_paths_next_to_exempt_ones_are_guarded(service, central, request_line, host):
    status, body = raw(service, request_line, host=host)
    assert answer_of(status, body) == UNAUTHORIZED
    assert introspections(central) == []


@pytest.mark.parametrize(
    "path, headers, expected",
    [
        ("/health", {}, (200, "healthy")),
        ("/docs", {}, (200, None)),
        ("/openapi.json", {}, (200, None)),
        ("/__halvo__/routes", {"X-Halvo-Service-Secret": SERVICE_SECRET}, (200, None)),
        ("/__halvo__/routes", {}, (403, {"detail": "Forbidden"})),
        ("/secret", {}, UNAUTHORIZED),
        ("/health%09", {}, UNAUTHORIZED),
    ],
)
def test_behind_a_proxy_root_path(proxied, central, path, headers, expected):
    with httpx.Client(timeout=10, trust_env=False) as client:
        response = client.get(proxied.url(path), headers=headers)
    assert response.status_code == expected[0]
    if expected[1] is not None:
        assert response.json() == expected[1]
    if path == "/__halvo__/routes" and response.status_code == 200:
        assert {"path": "/secret", "method": "GET"} in response.json()
    assert introspections(central) == []


# ----------------------------------------------------- tokens that cannot be sent


@pytest.mark.parametrize(
    "headers, sent",
    [
        ([b"Authorization: Bearer caf\xe9"], None),
        ([b"Authorization: Bearer caf\xe9", b"Cookie: access_token=good"], "Bearer good"),
        ([b'Cookie: access_token="a\\015\\012b"'], None),  # a quoted cookie that decodes to CR LF
        ([b'Cookie: access_token="caf\\351"'], None),  # ... or to latin-1
        ([b"Cookie: access_token=caf\xc3\xa9"], None),
        ([b"Authorization: Bearer good"], "Bearer good"),
    ],
)
def test_tokens_outside_printable_ascii_count_as_absent(service, central, headers, sent):
    status, body = raw(service, b"GET /secret HTTP/1.1", *headers)
    if sent is None:
        assert answer_of(status, body) == UNAUTHORIZED
        assert introspections(central) == []
    else:
        assert status == 200
        assert [r.header("authorization") for r in introspections(central)] == [sent]


# ------------------------------------------------------ cross-origin cookie writes


def own_origin(service):
    return service.base_url


@pytest.mark.parametrize(
    "method, headers, refused",
    [
        ("POST", {"Origin": "http://evil.example"}, True),
        ("POST", {"Origin": "null"}, True),
        ("POST", {"Origin": "http://127.0.0.1:1"}, True),  # another port of the same host
        ("POST", {"Sec-Fetch-Site": "cross-site"}, True),
        ("POST", {"Sec-Fetch-Site": "same-site"}, True),  # a sibling subdomain
        ("POST", {"Sec-Fetch-Site": "cross-site", "Origin": "{own}"}, True),
        ("PUT", {"Origin": "http://evil.example"}, True),
        ("POST", {"Origin": "{own}"}, False),
        ("POST", {"Sec-Fetch-Site": "same-origin", "Origin": "{own}"}, False),
        ("POST", {"Sec-Fetch-Site": "none"}, False),  # typed by the user
        ("POST", {}, False),  # not a browser
        ("GET", {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, False),
    ],
)
def test_cookie_session_refuses_cross_origin_writes(service, central, method, headers, refused):
    headers = {name: value.format(own=own_origin(service)) for name, value in headers.items()}
    with httpx.Client(timeout=10, trust_env=False, cookies={"access_token": "cookie-token"}) as client:
        response = client.request(method, service.url("/transfer"), headers=headers)
    if refused:
        assert (response.status_code, response.json()) == REFUSED
        assert introspections(central) == []
    else:
        assert response.status_code == (405 if method == "PUT" else 200)
        assert [r.header("authorization") for r in introspections(central)] == ["Bearer cookie-token"]


def test_bearer_header_writes_are_not_cookie_sessions(service, central):
    with httpx.Client(timeout=10, trust_env=False) as client:
        response = client.post(
            service.url("/transfer"),
            headers={"Authorization": "Bearer header-token", "Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"},
        )
    assert response.status_code == 200 and response.json()["user"] == "ana"


# ----------------------------------------------------------------- websockets


def ws_url(service, path="/ws"):
    return service.base_url.replace("http://", "ws://") + path


@pytest.mark.parametrize(
    "headers, origin, answer",
    [
        ({}, None, ACTIVE),  # no token
        ({"Authorization": "Bearer t"}, None, Answer.json({"active": False})),
        ({"Authorization": "Bearer t"}, None, Answer.json({"active": "true"})),
        ({"Authorization": "Bearer t"}, None, Answer.text("<html>")),  # a failed introspection
        ({"Authorization": "Bearer caf\u00e9"}, None, ACTIVE),
        ({"Cookie": "access_token=t"}, "http://evil.example", ACTIVE),  # cross-site websocket hijacking
        ({"Cookie": "access_token=t"}, "http://127.0.0.1:1", ACTIVE),
    ],
)
def test_websocket_handshakes_are_refused(service, central, headers, origin, answer):
    central.answer(answer)
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        with connect(ws_url(service), additional_headers=headers, origin=origin, open_timeout=10):
            pass
    assert refused.value.response.status_code == 403
    assert service.handshakes == []


@pytest.mark.parametrize(
    "headers, origin",
    [
        ({"Authorization": "Bearer t"}, "http://evil.example"),  # a bearer header is not ambient
        ({"Cookie": "access_token=t"}, None),
        ({"Cookie": "access_token=t"}, "{own}"),
    ],
)
def test_websocket_handshakes_are_admitted(service, central, headers, origin):
    origin = origin and origin.format(own=own_origin(service))
    with connect(ws_url(service), additional_headers=headers, origin=origin, open_timeout=10) as socket_:
        assert socket_.recv(timeout=10) == '{"user":"ana","roles":["reader"]}'
    assert service.handshakes == ["/ws"]
    service.handshakes.clear()
    assert [r.header("authorization") for r in introspections(central)] == ["Bearer t"]


# ------------------------------------------------------------------ installation


class NoStartupEvents(FastAPI):
    """An application from a framework release without on_event."""

    def __getattribute__(self, name):
        if name == "on_event":
            raise AttributeError(name)
        return super().__getattribute__(name)


def test_installs_without_on_event_and_starts_up_once(central, monkeypatch):
    clean_environment(monkeypatch)
    for name, value in {
        "AUTH_INTROSPECT_URL": central.url("/introspect"),
        "AUTH_LOGIN_URL": central.url("/login"),
        "HALVO_CLIENT_ID": "svc-id",
        "HALVO_CLIENT_SECRET": "svc-secret",
        "AUTH_REGISTER_URL": central.url("/register"),
        "HALVO_SERVICE_SECRET": SERVICE_SECRET,
    }.items():
        monkeypatch.setenv(name, value)
    app = NoStartupEvents()
    add_central_auth(app)
    with serve(app):
        pass
    assert [r.path for r in central.requests] == ["/register"]


GUARD_SETTINGS = ("AUTH_INTROSPECT_URL", "AUTH_LOGIN_URL", "HALVO_CLIENT_ID", "HALVO_CLIENT_SECRET")


@pytest.mark.parametrize(
    "missing",
    [(), GUARD_SETTINGS, ("AUTH_LOGIN_URL",), ("HALVO_CLIENT_ID", "HALVO_CLIENT_SECRET")],
)
def test_missing_settings_give_one_warning_naming_each(monkeypatch, missing):
    clean_environment(monkeypatch)
    for name in GUARD_SETTINGS:
        if name not in missing:
            monkeypatch.setenv(name, "set")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        add_central_auth(FastAPI())
    ours = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    if not missing:
        assert ours == []
        return
    (warning,) = ours
    assert warning.filename == __file__  # points at the installing line
    assert [name for name in GUARD_SETTINGS if name in str(warning.message)] == list(missing)
