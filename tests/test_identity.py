"""The identity the guards hand to the application (``AuthUser``, its
credentials, the anonymous pair), the dependencies' own checks, the
``Public`` marker's start-up collection and the OpenAPI declaration.

What the guards do with them over real servers: test_identity_e2e.py.
"""

from __future__ import annotations

import copy
import json
import pickle

import pytest
from fastapi import APIRouter, Depends, FastAPI
from fastapi.openapi.utils import get_openapi
from fastapi.testclient import TestClient
from starlette.authentication import AuthCredentials, BaseUser, UnauthenticatedUser

from halvo_auth_sdk import _identity, _startup
from halvo_auth_sdk.fastapi import AuthUser, Public, require_roles

USER_OBJECT = {"sub": "u-17", "id": 17, "username": "ada", "name": "Ada Lovelace"}


@pytest.mark.parametrize(
    "user, identity, display_name",
    [
        ("ada", "ada", "ada"),
        (USER_OBJECT, "u-17", "Ada Lovelace"),
        ({"id": "17", "username": "ada"}, "17", "ada"),
        ({"id": 17, "username": "ada"}, "ada", "ada"),  # a number is no identity
        ({"name": "Ada"}, "Ada", "Ada"),
        ({"username": 5, "email": "ada@example.com"}, "", ""),
        ({}, "", ""),
        (None, "", ""),
        (17, "", ""),
        (["ada"], "", ""),
    ],
)
def test_identity_and_display_name_come_from_the_user_member(user, identity, display_name):
    authenticated = AuthUser({"active": True, "user": user})
    assert (authenticated.identity, authenticated.display_name) == (identity, display_name)
    assert authenticated.is_authenticated is True
    assert _identity.thaw(authenticated.user) == user  # read-only: arrays come as tuples


def test_a_missing_user_member_reads_as_none():
    assert AuthUser({"active": True}).user is None


@pytest.mark.parametrize(
    "roles, expected",
    [
        (["user", "admin"], ("user", "admin")),
        (["admin", 3, None, {"role": "x"}, "ops"], ("admin", "ops")),
        ([], ()),
        ("admin", ()),
        ({"admin": True}, ()),
        (None, ()),
    ],
)
def test_roles_are_the_strings_of_the_roles_list(roles, expected):
    assert AuthUser({"active": True, "roles": roles}).roles == expected


def test_claims_are_the_whole_answer_read_only():
    answer = {"active": True, "user": dict(USER_OBJECT), "roles": ["admin"], "exp": 1_900_000_000,
              "scope": "read write", "client_id": "orders", "nested": [{"a": [1, 2]}]}
    user = AuthUser(answer)
    assert _identity.thaw(user.claims) == answer
    assert user.claims["nested"][0]["a"] == (1, 2)
    for change in (
        lambda: user.claims.__setitem__("exp", 0),
        lambda: user.claims.update(exp=0),
        lambda: user.claims.pop("exp"),
        lambda: user.user.setdefault("name", "Mallory"),
        lambda: user.user.clear(),
    ):
        with pytest.raises(TypeError, match="read-only"):
            change()
    with pytest.raises(AttributeError):
        user.claims["nested"][0]["a"].append(3)
    assert isinstance(user.user, dict) and json.loads(json.dumps(user.claims)) == answer  # still a dict to readers
    own = user.user.copy()
    own["name"] = "Mallory"  # a copy is the caller's own
    assert user.user["name"] == "Ada Lovelace"


def test_changing_the_answer_afterwards_changes_no_identity():
    answer = {"active": True, "user": {"name": "Ada"}, "roles": ["user"]}
    user, credentials = _identity.build(answer)
    answer["user"]["name"] = "Mallory"
    answer["roles"].append("admin")
    answer["scope"] = "everything"
    assert (user.display_name, user.roles, credentials.scopes) == ("Ada", ("user",), ("user",))


@pytest.mark.parametrize("attribute", ["user", "roles", "identity", "claims", "is_authenticated", "extra"])
def test_the_user_is_read_only(attribute):
    user = AuthUser({"active": True, "user": "ada", "roles": ["admin"]})
    with pytest.raises(AttributeError):
        setattr(user, attribute, "admin")
    with pytest.raises(AttributeError):
        delattr(user, attribute)
    assert (user.user, user.roles) == ("ada", ("admin",))


def test_the_user_behaves_as_starlettes_and_survives_copies_and_pickling():
    user = AuthUser({"active": True, "user": dict(USER_OBJECT), "roles": ["admin"], "scope": "read"})
    assert isinstance(user, BaseUser)
    assert copy.copy(user) is user and copy.deepcopy(user) is user
    again = pickle.loads(pickle.dumps(user))
    assert (again.identity, again.roles, again.claims) == (user.identity, user.roles, user.claims)
    assert AuthUser(user.claims).claims == user.claims  # a frozen answer builds the same user
    assert "u-17" in repr(user) and "admin" in repr(user)


def test_a_user_needs_a_mapping():
    with pytest.raises(TypeError, match="mapping"):
        AuthUser(["active"])  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "answer, scopes",
    [
        ({"roles": ["user", "admin"]}, ("user", "admin")),
        ({"roles": ["user"], "scope": "orders:read  orders:write"}, ("user", "orders:read", "orders:write")),
        ({"roles": ["user"], "scope": ["orders:read"]}, ("user",)),  # not a string: no words
        ({"scope": "read"}, ("read",)),
        ({}, ()),
    ],
)
def test_credentials_are_the_roles_then_the_scope_words(answer, scopes):
    user, credentials = _identity.build({"active": True, **answer})
    assert isinstance(credentials, AuthCredentials)
    assert credentials.scopes == scopes
    with pytest.raises(AttributeError):
        credentials.scopes = ["admin"]  # type: ignore[misc]
    with pytest.raises(AttributeError):
        credentials.scopes.append("admin")  # type: ignore[attr-defined]


def test_the_anonymous_pair_is_unauthenticated_empty_and_read_only():
    user, credentials = _identity.ANONYMOUS
    assert isinstance(user, UnauthenticatedUser) and user.is_authenticated is False
    assert (user.display_name, user.identity) == ("", "")
    assert credentials.scopes == ()
    with pytest.raises(AttributeError):
        user.roles = ["admin"]  # type: ignore[attr-defined]
    assert pickle.loads(pickle.dumps(user)) is user


# --------------------------------------------------------------------------
# Written wrong, refused where written.


@pytest.mark.parametrize(
    "roles, match, error",
    [
        ((), "all", ValueError),
        (("admin",), "every", ValueError),
        (("admin",), "ALL", ValueError),
        (("",), "all", ValueError),
        (("site admin",), "all", ValueError),  # would split in the challenge's scope list
        (('ad"min',), "all", ValueError),
        (("admin\\",), "all", ValueError),
        (("rôle",), "all", ValueError),
        ((3,), "all", TypeError),
    ],
)
def test_require_roles_refuses_what_it_cannot_check(roles, match, error):
    with pytest.raises(error):
        require_roles(*roles, match=match)


def app_with(*declare) -> FastAPI:
    app = FastAPI()
    for path, methods, extra in declare:
        app.add_api_route(path, lambda: {}, methods=methods, dependencies=[Public, *extra])
    return app


def test_public_routes_are_collected_through_included_routers():
    app = FastAPI()

    @app.get("/status", dependencies=[Public])
    async def status() -> dict:
        return {}

    @app.get("/orders")
    async def orders() -> list:
        return []

    router = APIRouter(prefix="/info", dependencies=[Public])

    @router.api_route("/version", methods=["GET", "HEAD"])
    async def version() -> dict:
        return {}

    nested = APIRouter(prefix="/v1")
    nested.include_router(router)
    app.include_router(nested)
    app.include_router(nested, prefix="/again")
    assert _startup.public_routes(app) == ("/status", "/v1/info/version", "/again/v1/info/version")


@pytest.mark.parametrize(
    "path, methods, named",
    [
        ("/items/{item}", ["GET"], r"GET /items/\{item\}"),
        ("/files/{rest:path}", ["GET"], r"/files/\{rest:path\}"),
        ("/status", ["POST"], "POST /status"),
        ("/status", ["GET", "DELETE"], "DELETE,GET /status"),
    ],
)
def test_a_public_route_that_would_open_too_much_is_refused_by_name(path, methods, named):
    with pytest.raises(ValueError, match=named):
        _startup.public_routes(app_with((path, methods, [])))


def test_a_public_websocket_is_refused():
    app = FastAPI()

    @app.websocket("/feed", dependencies=[Public])
    async def feed(websocket) -> None:  # pragma: no cover - never served
        pass

    with pytest.raises(ValueError, match="websocket"):
        _startup.public_routes(app)


def test_an_application_without_routes_has_no_public_routes():
    assert _startup.public_routes(object()) == ()


# --------------------------------------------------------------------------
# The OpenAPI document.


def documented(app: FastAPI, public=("/health", "/docs", "/openapi.json")) -> dict:
    _startup.prepare(app, public)
    return TestClient(app).get("/openapi.json").json()


def sample_app() -> FastAPI:
    app = FastAPI()

    @app.get("/health")
    async def health() -> dict:
        return {}

    @app.post("/health")
    async def poke() -> dict:
        return {}

    @app.get("/status", dependencies=[Public])
    async def status() -> dict:
        return {}

    @app.get("/orders", dependencies=[Depends(require_roles("clerk"))])
    async def orders() -> list:
        return []

    @app.delete("/orders/{order}")
    async def delete(order: int) -> None:
        return None

    return app


def test_the_document_declares_the_schemes_on_guarded_operations_only():
    document = documented(sample_app())
    schemes = document["components"]["securitySchemes"]
    assert schemes[_startup.BEARER_SCHEME]["type"] == "http" and schemes[_startup.BEARER_SCHEME]["scheme"] == "bearer"
    assert (schemes[_startup.COOKIE_SCHEME]["in"], schemes[_startup.COOKIE_SCHEME]["name"]) == ("cookie", "access_token")
    security = {
        (path, method): operation.get("security")
        for path, operations in document["paths"].items()
        for method, operation in operations.items()
    }
    assert security == {
        ("/health", "get"): None,
        ("/health", "post"): _startup.SECURITY,  # a public path opens GET and HEAD only
        ("/status", "get"): None,
        ("/orders", "get"): _startup.SECURITY,
        ("/orders/{order}", "delete"): _startup.SECURITY,
    }


def test_a_services_own_openapi_customisation_keeps_working():
    app = sample_app()

    def custom_openapi() -> dict:
        if app.openapi_schema:
            return app.openapi_schema
        schema = get_openapi(title="Orders", version="2.0.0", routes=app.routes)
        schema["info"]["x-logo"] = {"url": "https://example.com/logo.png"}
        schema.setdefault("components", {})["securitySchemes"] = {"partner": {"type": "apiKey", "in": "header", "name": "X-Partner"}}
        app.openapi_schema = schema
        return schema

    app.openapi = custom_openapi  # type: ignore[method-assign]
    document = documented(app)
    assert document["info"]["x-logo"] == {"url": "https://example.com/logo.png"}
    assert set(document["components"]["securitySchemes"]) == {"partner", _startup.BEARER_SCHEME, _startup.COOKIE_SCHEME}
    assert document["paths"]["/orders"]["get"]["security"] == _startup.SECURITY


def test_a_later_start_up_declares_once_with_the_new_public_paths():
    app = sample_app()
    _startup.prepare(app, ("/health",))
    _startup.prepare(app, ())
    document = TestClient(app).get("/openapi.json").json()
    assert document["paths"]["/health"]["get"]["security"] == _startup.SECURITY
    assert document["paths"]["/orders"]["get"]["security"] == _startup.SECURITY  # not listed twice


def test_prepare_adds_the_public_routes_to_the_configured_paths():
    assert _startup.prepare(sample_app(), ("/health", "/status")) == ("/health", "/status")
    assert _startup.prepare(sample_app(), ("/health",)) == ("/health", "/status")
    assert _startup.prepare(object(), ("/health",)) == ("/health",)
