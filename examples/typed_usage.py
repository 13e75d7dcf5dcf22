"""A small service written against the package's type stubs and its typed dependencies.

The test suite checks this file with ``mypy --strict`` and runs it, so it
shows the typed public API as a type checker and the interpreter both see it:

    python examples/typed_usage.py
"""

from __future__ import annotations

from fastapi import Depends, FastAPI, Request
from fastapi.testclient import TestClient

from halvo_auth_sdk.asgi import GuardStatus, install
from halvo_auth_sdk.asgi import status as guard_status
from halvo_auth_sdk.fastapi import AuthUser, CurrentUser, Public, optional_user, require_roles
from halvo_auth_sdk.halvo_routes import router
from halvo_auth_sdk.keystash import get_secret
from halvo_auth_sdk.middleware import REGISTERED_ROUTES, add_central_auth

app = FastAPI()
add_central_auth(app)


@app.get("/health")
async def health() -> dict[str, str]:
    return {"status": "ok"}


@app.get("/me")
async def me(request: Request) -> dict[str, object]:
    # The guard leaves the introspection answer's "user" and "roles" here.
    user: object = request.state.user
    roles: object = request.state.roles
    return {"user": user, "roles": roles}


@app.get("/whoami")
async def whoami(user: CurrentUser) -> dict[str, object]:
    return {"identity": user.identity, "name": user.display_name, "roles": list(user.roles), "exp": user.claims.get("exp")}


@app.get("/status", dependencies=[Public])
async def status(user: AuthUser | None = Depends(optional_user)) -> dict[str, bool]:
    return {"signed_in": user is not None}


@app.delete("/orders/{order}")
async def delete_order(order: int, user: AuthUser = Depends(require_roles("clerk", "admin", match="any"))) -> str:
    return f"{user.identity} deleted {order}"


# A second service guarded by CentralAuthMiddleware, its options checked here.
guarded = FastAPI()
install(
    guarded,
    introspect_url="http://127.0.0.1:9/introspect",
    login_url="/login",
    client_id="typed-example",
    client_secret="typed-example-secret",
    public_paths=("/ready",),
    register=False,
)


@guarded.get("/ready")
async def ready(request: Request) -> dict[str, object]:
    guard: GuardStatus = guard_status(request.app)
    return {"central": guard.central, "breaker": guard.breaker, "refused": guard.decisions["no_token"]}


def service_secret() -> str | None:
    """The shared service secret, or None when it is not configured."""
    return get_secret("HALVO_SERVICE_SECRET")


def forget_cached_secrets() -> int:
    """Empty the secret cache; returns how many entries it held."""
    held = get_secret.cache_info().currsize
    get_secret.cache_clear()
    return held


def registered_paths() -> list[str]:
    """The paths collected at the latest start-up."""
    return sorted({route["path"] for route in REGISTERED_ROUTES})


def internal_route_paths() -> list[str]:
    return [getattr(route, "path", "") for route in router.routes]


def main() -> None:
    with TestClient(app) as client:  # runs the start-up registration
        assert client.get("/health").status_code == 200
        assert client.get("/me").status_code == 401  # no token
        assert client.get("/status").json() == {"signed_in": False}  # Public: no token needed
        assert client.get("/__halvo__/routes").status_code == 403  # no secret
    with TestClient(guarded) as client:
        assert client.get("/orders").status_code == 401
        print("guard:", client.get("/ready").json())
    print("registered:", registered_paths())
    print("internal routes:", internal_route_paths())
    print("service secret configured:", service_secret() is not None)
    print("cached secrets dropped:", forget_cached_secrets())


if __name__ == "__main__":
    main()
