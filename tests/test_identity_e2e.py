"""The caller as the application sees it, on both installs, end to end: a
FastAPI application served by uvicorn on 127.0.0.1, real httpx and websocket
clients, and the package's own fake central service (real HTTP).

Covers the identity on the scope (``request.user``, ``request.auth``,
Starlette's ``@requires``), the dependencies of ``halvo_auth_sdk.fastapi``,
``Public`` routes, the OpenAPI declaration, and that no handler can change
what a later request with the same token sees (cached or not).
"""

from __future__ import annotations

import contextlib
import json
from contextlib import asynccontextmanager

import httpx
import pytest
from fastapi import Depends, FastAPI, Request, WebSocket
from fastapi.testclient import TestClient
from starlette.authentication import requires
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from conftest import CONTRACT, NATIVE, clean_environment
from halvo_auth_sdk import _startup
from halvo_auth_sdk.asgi import CentralAuthMiddleware
from halvo_auth_sdk.fastapi import AuthUser, CurrentUser, Public, current_user, optional_user, require_roles
from halvo_auth_sdk.middleware import add_central_auth
from halvo_auth_sdk.testing import FakeCentral
from peers import serve

pytestmark = pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning")

CACHE_TTL = 60  # CentralAuthMiddleware caches answers: later requests are cache hits


def describe(request: Request | WebSocket) -> dict:
    """What a handler can read about its caller."""
    user = request.scope.get("user")
    return {
        "authenticated": user.is_authenticated,
        "identity": user.identity,
        "display_name": user.display_name,
        "user": getattr(user, "user", None),
        "roles": list(getattr(user, "roles", ())),
        "scopes": list(request.auth.scopes),
        "claims": sorted(getattr(user, "claims", {})),
        "state": [request.state.user, request.state.roles],
    }


def build_app() -> FastAPI:
    app = FastAPI()

    @app.get("/health")
    async def health(request: Request) -> dict:
        return describe(request)

    @app.get("/whoami")
    async def whoami(request: Request) -> dict:
        return describe(request)

    @app.get("/status", dependencies=[Public])
    async def status(request: Request) -> dict:
        return describe(request)

    @app.head("/status", dependencies=[Public])
    async def status_head() -> None:
        return None

    @app.post("/status")
    async def poke_status() -> str:
        return "poked"

    @app.get("/public-me", dependencies=[Public])
    async def public_me(user: CurrentUser) -> str:  # never reached: nobody is calling
        return user.identity

    @app.get("/optional")
    async def optional(user: AuthUser | None = Depends(optional_user)) -> str | None:
        return None if user is None else user.identity

    @app.get("/public-optional", dependencies=[Public])
    async def public_optional(user: AuthUser | None = Depends(optional_user)) -> str | None:
        return None if user is None else user.identity

    @app.get("/me")
    async def me(user: CurrentUser) -> dict:
        return {"identity": user.identity, "roles": list(user.roles)}

    @app.get("/admin")
    async def admin(user: AuthUser = Depends(require_roles("admin", "ops"))) -> str:
        return user.identity

    @app.get("/any")
    async def any_role(user: AuthUser = Depends(require_roles("admin", "ops", match="any"))) -> str:
        return user.identity

    @app.get("/starlette-admin")
    @requires("admin")
    async def starlette_admin(request: Request) -> str:
        return "admin area"

    @app.get("/mutate")
    async def mutate(request: Request) -> dict:
        # Everything a careless handler might do to what it was given.
        request.state.roles.append("admin")
        if isinstance(request.state.user, dict):
            request.state.user["name"] = "Mallory"
            request.state.user.setdefault("roles", []).append("admin")
        refused = []
        for attempt in (
            lambda: request.user.roles.append("admin"),
            lambda: setattr(request.user, "roles", ("admin",)),
            lambda: request.user.claims.__setitem__("roles", ["admin"]),
            lambda: request.auth.scopes.append("admin"),
            lambda: setattr(request.auth, "scopes", ["admin"]),
        ):
            try:
                attempt()
            except (AttributeError, TypeError):
                refused.append(True)
        return {"refused": len(refused)}

    @app.websocket("/ws")
    async def ws(websocket: WebSocket) -> None:
        await websocket.accept()
        await websocket.send_text(json.dumps(describe(websocket)))
        await websocket.close()

    @app.websocket("/ws-me")
    async def ws_me(websocket: WebSocket, user: CurrentUser) -> None:
        await websocket.accept()
        await websocket.send_text(user.identity)
        await websocket.close()

    @app.websocket("/ws-admin")
    async def ws_admin(websocket: WebSocket, user: AuthUser = Depends(require_roles("admin"))) -> None:
        await websocket.accept()
        await websocket.send_text(user.identity)
        await websocket.close()

    return app


@contextlib.contextmanager
def installed(app: FastAPI, kind: str, central: FakeCentral, **options):
    """``app`` guarded one way or the other against ``central``, for the
    length of the block (the environment stays set: start-ups read it)."""
    with pytest.MonkeyPatch.context() as patch:
        clean_environment(patch)
        if kind == CONTRACT:
            for name, value in central.environ().items():
                patch.setenv(name, value)
            add_central_auth(app)
        else:
            app.add_middleware(CentralAuthMiddleware, cache_ttl=CACHE_TTL, **{**central.options(), **options})
        yield app


@pytest.fixture(scope="module", params=(CONTRACT, NATIVE))
def kind(request):
    return request.param


@pytest.fixture(scope="module")
def central():
    with FakeCentral() as started:
        yield started


@pytest.fixture(scope="module")
def service(kind, central):
    with installed(build_app(), kind, central) as app, serve(app) as served:
        yield served


@pytest.fixture
def client():
    with httpx.Client(timeout=10, trust_env=False, follow_redirects=False) as c:
        yield c


def bearer(token: str) -> dict:
    return {"Authorization": f"Bearer {token}"}


def ws_url(service, path: str) -> str:
    return service.url(path).replace("http://", "ws://", 1)


ANONYMOUS = {
    "authenticated": False, "identity": "", "display_name": "", "user": None, "roles": [], "scopes": [],
    "claims": [], "state": [None, []],
}


# ------------------------------------------------------------- the identity


@pytest.mark.parametrize("path", ["/health", "/status"])
def test_public_paths_have_an_unauthenticated_caller(service, client, path):
    assert client.get(service.url(path)).json() == ANONYMOUS
    assert client.head(service.url(path)).status_code != 401  # reaches the application (405 where it has no HEAD)


@pytest.mark.parametrize(
    "user, claims, identity, display_name",
    [
        ("ada", {}, "ada", "ada"),
        ({"sub": "u-1", "name": "Ada L."}, {"scope": "orders:read orders:write", "client_id": "shop"}, "u-1", "Ada L."),
        ({"id": 7}, {"scope": ["not", "words"]}, "", ""),
    ],
)
def test_an_admitted_caller_is_on_the_scope_and_the_state(service, central, client, user, claims, identity, display_name):
    token = central.add_user("ignored", roles=["clerk", 3, "admin"], user=user, **claims)
    seen = client.get(service.url("/whoami"), headers=bearer(token)).json()
    scope_words = claims["scope"].split() if isinstance(claims.get("scope"), str) else []
    assert seen == {
        "authenticated": True,
        "identity": identity,
        "display_name": display_name,
        "user": user,
        "roles": ["clerk", "admin"],
        "scopes": ["clerk", "admin", *scope_words],
        "claims": sorted({"active", "user", "roles", "iat", "exp", *claims}),
        "state": [user, ["clerk", 3, "admin"]],  # as the answer gave them
    }


def test_websockets_see_the_same_identity(service, central):
    token = central.add_user("ada", roles=["clerk"], scope="chat")
    with connect(ws_url(service, "/ws"), additional_headers=bearer(token), open_timeout=10) as ws:
        seen = json.loads(ws.recv(timeout=10))
    assert (seen["identity"], seen["roles"], seen["scopes"], seen["state"]) == ("ada", ["clerk"], ["clerk", "chat"], ["ada", ["clerk"]])


@pytest.mark.parametrize("repeat", range(3))
def test_a_handler_that_mutates_its_caller_changes_no_later_request(service, central, client, repeat):
    token = central.add_user("ignored", roles=["clerk"], user={"sub": "u-9", "name": "Ana"})
    before = client.get(service.url("/whoami"), headers=bearer(token)).json()
    assert client.get(service.url("/mutate"), headers=bearer(token)).json() == {"refused": 5}
    after = client.get(service.url("/whoami"), headers=bearer(token)).json()
    assert after == before
    assert after["state"] == [{"sub": "u-9", "name": "Ana"}, ["clerk"]]
    assert after["roles"] == after["scopes"] == ["clerk"]


# ------------------------------------------------------------- dependencies


def test_current_user_on_a_public_path_is_401_with_a_challenge(service, client):
    answer = client.get(service.url("/public-me"))
    assert (answer.status_code, answer.json()) == (401, {"detail": "Unauthorized"})
    assert answer.headers["www-authenticate"] == "Bearer"


def test_optional_user_is_the_caller_or_none(service, central, client):
    token = central.add_user("ada")
    assert client.get(service.url("/optional"), headers=bearer(token)).json() == "ada"
    assert client.get(service.url("/public-optional")).json() is None
    assert client.get(service.url("/me"), headers=bearer(token)).json() == {"identity": "ada", "roles": []}


@pytest.mark.parametrize(
    "roles, path, status",
    [
        (["admin", "ops"], "/admin", 200),
        (["admin"], "/admin", 403),
        (["ops", "clerk"], "/any", 200),
        (["clerk"], "/any", 403),
        (["admin"], "/starlette-admin", 200),
        (["clerk"], "/starlette-admin", 403),
    ],
)
def test_roles_decide_on_routes(service, central, client, roles, path, status):
    token = central.add_user("ada", roles=roles)
    answer = client.get(service.url(path), headers=bearer(token))
    assert answer.status_code == status
    if status == 403 and path != "/starlette-admin":
        assert answer.json() == {"detail": "Forbidden"}
        assert answer.headers["www-authenticate"] == 'Bearer error="insufficient_scope", scope="admin ops"'


@pytest.mark.parametrize(
    "path, roles, accepted",
    [("/ws-me", [], True), ("/ws-admin", ["admin"], True), ("/ws-admin", ["clerk"], False)],
)
def test_websocket_dependencies_close_before_accepting(service, central, path, roles, accepted):
    token = central.add_user("ada", roles=roles)
    if accepted:
        with connect(ws_url(service, path), additional_headers=bearer(token), open_timeout=10) as ws:
            assert ws.recv(timeout=10) == "ada"
    else:
        with pytest.raises(InvalidStatus) as info:
            connect(ws_url(service, path), additional_headers=bearer(token), open_timeout=10)
        assert info.value.response.status_code == 403


def test_a_public_route_opens_get_and_head_of_its_path_only(service, client):
    assert client.get(service.url("/status")).status_code == 200
    assert client.head(service.url("/status")).status_code == 200
    refused = client.post(service.url("/status"))
    assert (refused.status_code, refused.json()) == (401, {"detail": "Unauthorized"})
    assert client.get(service.url("/status/")).status_code in (401, 307)


def test_handler_level_stand_ins_override_current_user(kind, central):
    app = build_app()
    app.dependency_overrides[current_user] = lambda: AuthUser({"user": "stand-in", "roles": ["admin", "ops"]})
    token = central.add_user("ada")
    with installed(app, kind, central), TestClient(app) as client:
        assert client.get("/me", headers=bearer(token)).json() == {"identity": "stand-in", "roles": ["admin", "ops"]}
        assert client.get("/admin", headers=bearer(token)).json() == "stand-in"
        assert client.get("/me").status_code == 401  # the guard still wants a token


# ------------------------------------------------------------- start-up


@pytest.mark.parametrize("own_lifespan", [False, True])
def test_public_routes_are_collected_at_each_start_up_however_the_application_starts(kind, central, own_lifespan):
    @asynccontextmanager
    async def lifespan(app):
        yield

    app = FastAPI(lifespan=lifespan) if own_lifespan else FastAPI()
    app.add_api_route("/status", lambda: "up", methods=["GET"], dependencies=[Public])
    with installed(app, kind, central):
        assert TestClient(app).get("/status").status_code == 401  # not started: nothing collected yet
        with TestClient(app) as client:
            assert client.get("/status").json() == "up"


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")  # uvicorn exits its thread
@pytest.mark.parametrize(
    "path, methods, named",
    [("/items/{item}", ["GET"], "/items/{item}"), ("/reset", ["POST"], "POST /reset")],
)
def test_a_public_route_that_would_open_too_much_stops_the_start_up(kind, central, path, methods, named):
    app = build_app()
    app.add_api_route(path, lambda: None, methods=methods, dependencies=[Public])
    with installed(app, kind, central):
        with pytest.raises(ValueError, match=named.replace("{", r"\{").replace("}", r"\}")):
            with TestClient(app):
                pass
        with pytest.raises(RuntimeError, match="did not start"), serve(app):
            pass


def test_the_openapi_document_declares_the_guard_after_start_up(service, client):
    document = client.get(service.url("/openapi.json")).json()
    assert set(document["components"]["securitySchemes"]) == {_startup.BEARER_SCHEME, _startup.COOKIE_SCHEME}
    guarded = {
        (path, method)
        for path, operations in document["paths"].items()
        for method, operation in operations.items()
        if operation.get("security") == _startup.SECURITY
    }
    everything = {(path, method) for path, operations in document["paths"].items() for method in operations}
    public = {("/health", "get"), ("/status", "get"), ("/status", "head"), ("/public-me", "get"),
              ("/public-optional", "get")}
    assert guarded == everything - public
    assert ("/status", "post") in guarded


def test_a_services_own_openapi_keeps_working(kind, central):
    app = build_app()
    produce = app.openapi

    def custom_openapi() -> dict:
        schema = produce()
        schema["info"]["x-logo"] = {"url": "https://example.com/logo.png"}
        return schema

    app.openapi = custom_openapi  # type: ignore[method-assign]
    with installed(app, kind, central), TestClient(app) as client:
        document = client.get("/openapi.json").json()
    assert document["info"]["x-logo"] == {"url": "https://example.com/logo.png"}
    assert document["paths"]["/me"]["get"]["security"] == _startup.SECURITY


def test_registration_can_be_switched_off_for_tests(central, monkeypatch):
    central.requests.clear()
    with installed(build_app(), CONTRACT, central) as app:
        monkeypatch.setenv("HALVO_REGISTER", "off")
        with TestClient(app) as client:
            assert client.get("/health").status_code == 200
    assert [r.path for r in central.requests if r.path == "/register"] == []
    monkeypatch.delenv("HALVO_REGISTER")
    with installed(build_app(), CONTRACT, central) as app, TestClient(app):
        pass
    assert [r.path for r in central.requests if r.path == "/register"] == ["/register"]


# ------------------------------------------------------------- many cached callers


def test_many_cached_callers_each_keep_their_own_identity_and_the_cache_keeps_plain_json(central):
    """More tokens than the identities kept beside the cached answers: each
    request still sees its own caller, on the first request of a token and on
    every cache hit after, and the cached answers stay the central service's
    JSON (nothing of the identity is written into them)."""
    import asyncio

    seen: list = []

    async def app(scope, receive, send):
        seen.append((scope["user"].identity, scope["auth"].scopes, scope["state"]["roles"]))
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        pass

    count = 1100  # beyond what is kept beside the cache
    tokens = [central.add_user(f"user-{i}", roles=[f"role-{i}"]) for i in range(count)]
    guard = CentralAuthMiddleware(app, cache_ttl=CACHE_TTL, **{**central.options(), "register_url": None}, register=False)

    async def requests() -> None:
        for _ in range(2):
            for token in (*tokens, *reversed(tokens)):
                scope = {"type": "http", "method": "GET", "path": "/orders", "root_path": "", "query_string": b"",
                         "headers": [(b"authorization", f"Bearer {token}".encode())]}
                await guard(scope, receive, send)
        await guard.engine.aclose()

    asyncio.run(requests())
    expected = [(f"user-{i}", (f"role-{i}",), [f"role-{i}"]) for i in (*range(count), *reversed(range(count)))]
    assert seen == expected * 2
    cached = guard.engine.cached(tokens[0])
    assert json.loads(json.dumps(cached)) == cached and set(cached) == {"active", "user", "roles", "iat", "exp"}
