"""The exemptions of the guard cover what the exempt endpoint answers, nothing else.

For both installs: the internal endpoint skips the guard only for GET (the
method its router serves; CentralAuthMiddleware answers HEAD too), public
paths only for GET and HEAD, and every other method or websocket handshake on
those paths is guarded, even where the application has catch-all routes that
would take it ("/{collection}/{item}", "/{slug}", websocket "/{room}"). A token
longer than the documented limit counts as unusable. A FastAPI application
served by uvicorn and a real introspection peer, all on 127.0.0.1.
"""

from __future__ import annotations

import httpx
import pytest
import websockets
from fastapi import FastAPI, Request, WebSocket
from websockets.sync.client import connect

from conftest import CONTRACT, NATIVE, install_guard
from peers import guard_environment, serve
from testing.fake_central import Answer

pytestmark = [
    pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:Duplicate Operation ID:UserWarning"),  # one catch-all for every method
]

ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})
SERVICE_SECRET = "exemptions-service-secret"
UNAUTHORIZED = (401, {"detail": "Unauthorized"})
EVERY_METHOD = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]
TOKEN_LIMIT = 8 * 1024

# (how the guard is installed, whether before or after the application's own
# routes are declared): add_central_auth includes its router when it is
# called, so the order decides which route comes first.
INSTALLS = {
    "add_central_auth first": (CONTRACT, True),
    "add_central_auth last": (CONTRACT, False),
    "CentralAuthMiddleware": (NATIVE, False),
}


def build_app(install: str, first: bool, reached: list) -> FastAPI:
    app = FastAPI()
    if first:
        install_guard(app, install)

    def seen(request: Request, **found):
        reached.append((request.method, request.url.path))
        return {"reached": True, "user": getattr(request.state, "user", None), **found}

    def health():
        return "healthy"

    def item(request: Request, collection: str, item: str):
        return seen(request, collection=collection, item=item)

    def page(request: Request, slug: str):
        return seen(request, slug=slug)

    async def channel(websocket: WebSocket):
        reached.append(("websocket", websocket.url.path))
        await websocket.accept()
        await websocket.send_json({"user": getattr(websocket.state, "user", None)})
        await websocket.close()

    app.add_api_route("/health", health, methods=["GET"])
    app.add_api_route("/{collection}/{item}", item, methods=EVERY_METHOD)
    app.add_api_route("/{slug}", page, methods=EVERY_METHOD)
    app.add_api_websocket_route("/{room}/{channel}", channel)
    app.add_api_websocket_route("/{room}", channel)
    if not first:
        install_guard(app, install)
    return app


@pytest.fixture(scope="module", params=INSTALLS)
def service(request, central):
    install, first = INSTALLS[request.param]
    with guard_environment(central, service_secret=SERVICE_SECRET):
        reached: list = []
        with serve(build_app(install, first, reached)) as served:
            served.reached = reached
            served.install = install
            yield served


@pytest.fixture(autouse=True)
def fresh(central, service):
    central.reset()
    central.answer(ACTIVE)
    service.reached.clear()
    yield
    central.release()


@pytest.fixture(scope="module")
def client():
    with httpx.Client(timeout=10, trust_env=False, follow_redirects=False) as c:
        yield c


def introspected(central):
    return [r.header("authorization") for r in central.requests if r.path == "/introspect"]


def answer(response):
    return response.status_code, response.json() if response.content else None


def ws_url(service, path):
    return service.base_url.replace("http://", "ws://") + path


def refused_handshake(service, path, headers=None):
    with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
        with connect(ws_url(service, path), additional_headers=headers or {}, open_timeout=10):
            pass
    return refused.value.response.status_code


# ------------------------------------------------------- the internal endpoint


def test_the_routes_endpoint_answers_get_with_the_secret(service, central, client):
    listing = client.get(service.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET})
    assert listing.status_code == 200
    assert {"path": "/health", "method": "GET"} in listing.json()
    refused = client.get(service.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": "guess"})
    assert answer(refused) == (403, {"detail": "Forbidden"})
    assert service.reached == [] and introspected(central) == []


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
def test_other_methods_on_the_internal_path_are_guarded(service, central, client, method):
    response = client.request(method, service.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET})
    assert answer(response) == UNAUTHORIZED
    assert service.reached == [] and introspected(central) == []


def test_a_websocket_handshake_on_the_internal_path_is_guarded(service, central):
    assert refused_handshake(service, "/__halvo__/routes") == 403
    assert service.reached == [] and introspected(central) == []


# --------------------------------------------------------------- public paths


@pytest.mark.parametrize(
    "method, path",
    [
        ("POST", "/docs"),
        ("DELETE", "/health"),
        ("PUT", "/health"),
        ("POST", "/openapi.json"),
        ("PATCH", "/docs"),
        ("OPTIONS", "/health"),
    ],
)
def test_public_paths_exempt_only_reading(service, central, client, method, path):
    response = client.request(method, service.url(path))
    assert answer(response) == UNAUTHORIZED
    assert service.reached == [] and introspected(central) == []

    # with a token the request is guarded, not blocked: it reaches the route that takes it
    admitted = client.request(method, service.url(path), headers={"Authorization": "Bearer t"})
    assert admitted.status_code == 200 and service.reached == [(method, path)]
    assert introspected(central) == ["Bearer t"]


@pytest.mark.parametrize("method, path", [("GET", "/health"), ("GET", "/openapi.json"), ("GET", "/docs"), ("HEAD", "/docs")])
def test_public_paths_are_read_without_a_token(service, central, client, method, path):
    assert client.request(method, service.url(path)).status_code == 200
    assert introspected(central) == []


@pytest.mark.parametrize("path", ["/health", "/docs", "/openapi.json"])
def test_websocket_handshakes_on_public_paths_are_guarded(service, central, path):
    assert refused_handshake(service, path) == 403
    assert service.reached == [] and introspected(central) == []


# ----------------------------------------------------------- oversized tokens


@pytest.mark.parametrize(
    "headers, expected, sent",
    [
        ({"Authorization": "Bearer " + "a" * (TOKEN_LIMIT + 1)}, UNAUTHORIZED, []),
        ({"Cookie": "access_token=" + "c" * (TOKEN_LIMIT + 1)}, UNAUTHORIZED, []),
        ({"Authorization": "Bearer " + "a" * 12000, "Accept": "text/html"}, 307, []),
        ({"Authorization": "Bearer " + "a" * 12000, "Cookie": "access_token=short"}, 200, ["Bearer short"]),
        ({"Authorization": "Bearer " + "b" * TOKEN_LIMIT}, 200, ["Bearer " + "b" * TOKEN_LIMIT]),
    ],
    ids=["header", "cookie", "browser", "falls back to the cookie", "at the limit"],
)
def test_tokens_longer_than_the_limit_count_as_unusable(service, central, client, headers, expected, sent):
    response = client.get(service.url("/orders/1"), headers=headers)
    if isinstance(expected, tuple):
        assert answer(response) == expected
    else:
        assert response.status_code == expected
    assert introspected(central) == sent

