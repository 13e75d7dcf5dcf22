"""The internal routes endpoint: GET /__halvo__/routes behind the service secret."""

from __future__ import annotations

from types import SimpleNamespace

import fastapi
import httpx
import pytest
from fastapi import APIRouter, FastAPI
from fastapi.routing import APIRoute
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import BaseRoute, Match, Route

from conftest import RecordingMapping
from halvo_auth_sdk import halvo_routes, keystash
from halvo_auth_sdk.halvo_routes import halvo_internal_routes
from peers import serve

SECRET_HEADER = "X-Halvo-Service-Secret"
ROUTES_PATH = "/__halvo__/routes"


# Taken when this file is imported, before any test rebinds (and so reorders)
# the module's attributes.
NAMES_AT_IMPORT = [name for name in vars(halvo_routes) if not name.startswith("__")]


class BareRoute(BaseRoute):
    """A route object that only carries ``path`` and ``methods`` as given."""

    def __init__(self, path, methods):
        self.path = path
        self.methods = methods

    def matches(self, scope):
        return Match.NONE, {}

    def url_path_for(self, name, /, **params):
        raise fastapi.exceptions.FastAPIError("not routable")

    async def handle(self, scope, receive, send):  # never matched
        raise AssertionError


def endpoint():
    return "ok"


async def plain(request):
    return PlainTextResponse("plain")


async def websocket_endpoint(websocket):
    await websocket.close()


def build_listing_app() -> FastAPI:
    app = FastAPI()
    app.include_router(halvo_routes.router)
    app.add_api_route("/items", endpoint, methods=["GET"])
    app.add_api_route("/items", endpoint, methods=["POST"])
    app.add_api_route("/a", endpoint, methods=["GET"])
    app.add_api_route("/items/{item_id}", endpoint, methods=["GET"])
    app.add_api_route("/", endpoint, methods=["GET"])
    app.add_api_route("/multi", endpoint, methods=["PUT", "POST", "PATCH", "GET", "DELETE"])
    app.add_api_route("/headonly", endpoint, methods=["HEAD"])
    app.add_api_route("/opts", endpoint, methods=["OPTIONS"])
    app.add_route("/plain", plain)  # a Starlette route: GET and HEAD
    # prefix rules: plain string prefixes
    app.add_api_route("/documents", endpoint, methods=["GET"])  # kept: not "/docs"
    app.add_api_route("/docsearch", endpoint, methods=["GET"])
    app.add_api_route("/openapi-extra", endpoint, methods=["GET"])
    app.add_api_route("/redocly", endpoint, methods=["GET"])
    app.add_api_route("/__halvo__extra", endpoint, methods=["GET"])
    app.add_api_route("/dup", endpoint, methods=["GET"])
    app.add_api_route("/dup", endpoint, methods=["GET"])
    # a mounted sub-application and a websocket route: a path but no methods
    app.mount("/sub", Starlette(routes=[Route("/inside", plain)]))
    app.add_api_websocket_route("/ws", websocket_endpoint)
    # routers included with a prefix, nested one level
    outer = APIRouter()
    outer.add_api_route("/o", endpoint, methods=["POST"])
    inner = APIRouter()
    inner.add_api_route("/leaf", endpoint, methods=["GET"])
    outer.include_router(inner, prefix="/inner")
    app.include_router(outer, prefix="/v1")
    return app


EXPECTED_LISTING = [
    {"path": "/", "method": "GET"},
    {"path": "/a", "method": "GET"},
    {"path": "/documents", "method": "GET"},
    {"path": "/dup", "method": "GET"},
    {"path": "/dup", "method": "GET"},
    {"path": "/items", "method": "GET"},
    {"path": "/items", "method": "POST"},
    {"path": "/items/{item_id}", "method": "GET"},
    {"path": "/multi", "method": "DELETE"},
    {"path": "/multi", "method": "GET"},
    {"path": "/multi", "method": "PATCH"},
    {"path": "/multi", "method": "POST"},
    {"path": "/multi", "method": "PUT"},
    {"path": "/plain", "method": "GET"},
    {"path": "/v1/inner/leaf", "method": "GET"},
    {"path": "/v1/o", "method": "POST"},
]


@pytest.fixture(scope="module")
def listing_server():
    with serve(build_listing_app()) as served:
        yield served


@pytest.fixture
def client():
    with httpx.Client(timeout=10, trust_env=False) as c:
        yield c


# ------------------------------------------------------------- module shape


def test_module_names_in_binding_order():
    assert NAMES_AT_IMPORT == ["APIRouter", "Request", "HTTPException", "get_secret", "router", "halvo_internal_routes"]
    assert halvo_routes.APIRouter is fastapi.APIRouter
    assert halvo_routes.Request is fastapi.Request
    assert halvo_routes.HTTPException is fastapi.HTTPException
    assert halvo_routes.get_secret is keystash.get_secret


def test_router_holds_the_one_hidden_route():
    router = halvo_routes.router
    assert type(router) is APIRouter
    (route,) = router.routes
    assert isinstance(route, APIRoute)
    assert route.path == ROUTES_PATH
    assert route.methods == {"GET"}
    assert route.include_in_schema is False
    assert route.endpoint is halvo_internal_routes
    assert route.status_code is None and route.dependencies == [] and route.tags == []


def test_route_stays_out_of_the_openapi_document():
    app = FastAPI()
    app.include_router(halvo_routes.router)
    assert ROUTES_PATH not in app.openapi()["paths"]


# ------------------------------------------------------ answers over HTTP


def test_listing_sorted_filtered_and_expanded(env, listing_server, client):
    env.setenv("HALVO_SERVICE_SECRET", "s3cr3t")
    response = client.get(listing_server.url(ROUTES_PATH), headers={SECRET_HEADER: "s3cr3t"})
    assert response.status_code == 200
    records = response.json()
    assert records == EXPECTED_LISTING
    assert all(list(record) == ["path", "method"] for record in records)


@pytest.mark.parametrize(
    "secret, header",
    [
        ("s3cr3t", None),  # header missing
        ("s3cr3t", "wrong"),
        ("s3cr3t", "S3CR3T"),
        ("s3cr3t", "s3cr3"),
        ("s3cr3t", "s3cr3tt"),
        ("s3cr3t", ""),
        (None, "None"),  # secret unset: refused whatever the header holds
        (None, None),
        ("", ""),  # empty secret: refused even for an equal, empty header
        ("", None),
    ],
)
def test_forbidden(env, listing_server, client, secret, header):
    if secret is not None:
        env.setenv("HALVO_SERVICE_SECRET", secret)
    headers = {} if header is None else {SECRET_HEADER: header}
    response = client.get(listing_server.url(ROUTES_PATH), headers=headers)
    assert response.status_code == 403
    assert response.json() == {"detail": "Forbidden"}


@pytest.mark.parametrize(
    "sent, status",
    [
        ("pässwörd".encode("latin-1"), 200),  # the server reads header bytes as latin-1
        ("pässwörd".encode("utf-8"), 403),
    ],
)
def test_non_ascii_secret_is_compared_not_crashed(env, listing_server, client, sent, status):
    env.setenv("HALVO_SERVICE_SECRET", "pässwörd")
    response = client.get(listing_server.url(ROUTES_PATH), headers={SECRET_HEADER: sent})
    assert response.status_code == status


def test_failing_secret_lookup_is_a_server_error(env, listing_server, client):
    env.setenv("SECRETS_PROVIDER", "no-such-provider")
    env.setenv("HALVO_SERVICE_SECRET", "s3cr3t")
    response = client.get(listing_server.url(ROUTES_PATH), headers={SECRET_HEADER: "s3cr3t"})
    assert response.status_code == 500
    assert response.text == "Internal Server Error"


def test_secret_lookup_uses_the_module_attribute(env, listing_server, client):
    calls = []
    env.setattr(halvo_routes, "get_secret", lambda *args: calls.append(args) or "substitute")
    response = client.get(listing_server.url(ROUTES_PATH), headers={SECRET_HEADER: "substitute"})
    assert response.status_code == 200
    assert calls == [("HALVO_SERVICE_SECRET",)]


def test_mounted_application_and_included_routes_still_serve(listing_server, client):
    # The listing reflects what the application really serves.
    assert client.get(listing_server.url("/sub/inside")).text == "plain"
    assert client.get(listing_server.url("/v1/inner/leaf")).json() == "ok"
    assert client.post(listing_server.url("/v1/o")).json() == "ok"


# ------------------------------------------------------- direct calls


def drive(coroutine):
    """The endpoint never suspends: its first resumption finishes it."""
    with pytest.raises(StopIteration) as info:
        coroutine.send(None)
    return info.value.value


def direct_request(routes, header="s3cr3t", log=None):
    log = [] if log is None else log
    headers = RecordingMapping("headers.get", log, {} if header is None else {SECRET_HEADER: header})
    return SimpleNamespace(headers=headers, app=SimpleNamespace(routes=routes))


@pytest.fixture
def secret(env):
    env.setenv("HALVO_SERVICE_SECRET", "s3cr3t")


def test_direct_call_lists_bare_routes(secret):
    routes = [
        BareRoute("/m", ["get", "PUT", "HEAD", "OPTIONS", "Get", "DELETE"]),
        BareRoute(None, ["GET"]),
        BareRoute("", ["GET"]),
        SimpleNamespace(methods=["GET"]),  # no path at all
        SimpleNamespace(path="/no-methods"),
        BareRoute("/__halvo__", ["GET"]),
        BareRoute("/redoc", ["GET"]),
        BareRoute("/b", ("POST", "GET")),
        BareRoute("/b", ["GET"]),
    ]
    assert drive(halvo_internal_routes(direct_request(routes))) == [
        {"path": "/b", "method": "GET"},
        {"path": "/b", "method": "GET"},
        {"path": "/b", "method": "POST"},
        {"path": "/m", "method": "DELETE"},
        {"path": "/m", "method": "PUT"},
    ]


def test_secret_is_fetched_before_the_header_is_read(env):
    log = []
    env.setattr(halvo_routes, "get_secret", lambda *args: log.append(("get_secret", args)) or "s3cr3t")
    assert drive(halvo_internal_routes(request=direct_request([], log=log))) == []
    assert log == [("get_secret", ("HALVO_SERVICE_SECRET",)), ("headers.get", (SECRET_HEADER,))]


def test_refusal_is_built_from_the_module_http_exception(secret, monkeypatch):
    built = []

    class Refusal(Exception):
        pass

    def http_exception(*args, **kwargs):
        built.append((args, kwargs))
        return Refusal()

    monkeypatch.setattr(halvo_routes, "HTTPException", http_exception)
    with pytest.raises(Refusal):
        halvo_internal_routes(direct_request([], header="wrong")).send(None)
    assert built == [((), {"status_code": 403, "detail": "Forbidden"})]


@pytest.mark.parametrize(
    "route, error",
    [
        (BareRoute("/x", None), TypeError),  # methods that cannot be iterated
        (BareRoute(5, ["GET"]), AttributeError),  # a truthy path without startswith
    ],
)
def test_broken_route_propagates(secret, route, error):
    with pytest.raises(error):
        halvo_internal_routes(direct_request([BareRoute("/ok", ["GET"]), route])).send(None)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "halvo_internal_routes() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "halvo_internal_routes() takes exactly 1 positional argument (2 given)"),
        ((), {"req": 1}, "halvo_internal_routes() got an unexpected keyword argument 'req'"),
        ((1,), {"x": 1}, "halvo_internal_routes() got an unexpected keyword argument 'x'"),
        ((1,), {"request": 1}, "halvo_internal_routes() got multiple values for keyword argument 'request'"),
    ],
)
def test_direct_call_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        halvo_internal_routes(*args, **kwargs)
    assert str(info.value) == message
