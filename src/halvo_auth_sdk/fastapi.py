"""FastAPI dependencies over the identity the guards set.

Both installs (``add_central_auth`` and ``CentralAuthMiddleware``) put the
caller of every admitted request into ``scope["user"]`` (an ``AuthUser``) and
``scope["auth"]``; on paths that need no token the user is unauthenticated.
These dependencies read it, on HTTP and websocket routes alike::

    @app.get("/me")
    async def me(user: CurrentUser) -> dict:
        return {"user": user.identity, "roles": user.roles}

    @app.delete("/orders/{order}", dependencies=[Depends(require_roles("admin"))])
    async def delete_order(order: int) -> None: ...

    @app.get("/status", dependencies=[Public])
    async def status() -> dict: ...

Access itself is decided by the guard, before any of this runs.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Annotated, Any, Literal

from fastapi import Depends, HTTPException, WebSocketException
from starlette.requests import HTTPConnection
from starlette.status import WS_1008_POLICY_VIOLATION

from halvo_auth_sdk._identity import AuthUser

__all__ = ["AuthUser", "CurrentUser", "Public", "current_user", "optional_user", "require_roles"]

_BEARER = {"WWW-Authenticate": "Bearer"}


def _refuse(connection: HTTPConnection, status: int, detail: str, headers: dict[str, str]) -> Exception:
    # A websocket is closed before it is accepted (the server answers the
    # handshake with 403); an HTTP request gets the status and its challenge.
    if connection.scope["type"] == "websocket":
        return WebSocketException(code=WS_1008_POLICY_VIOLATION, reason=detail)
    return HTTPException(status_code=status, detail=detail, headers=headers)


async def optional_user(connection: HTTPConnection) -> AuthUser | None:
    """The caller, or ``None`` on a path that needs no token."""
    user = connection.scope.get("user")
    if user is not None and getattr(user, "is_authenticated", False):
        return user  # type: ignore[no-any-return]
    return None


async def current_user(connection: HTTPConnection) -> AuthUser:
    """The caller; without one (a public path), 401 with a Bearer challenge."""
    user = await optional_user(connection)
    if user is None:
        raise _refuse(connection, 401, "Unauthorized", _BEARER)
    return user


CurrentUser = Annotated[AuthUser, Depends(current_user)]

# What a role may look like to be named in a WWW-Authenticate scope list.
_SCOPE_TOKEN_CHARACTERS = frozenset(chr(c) for c in range(0x21, 0x7F)) - {'"', "\\"}


def require_roles(*roles: str, match: Literal["all", "any"] = "all") -> Callable[..., Awaitable[AuthUser]]:
    """A dependency that returns the caller when it holds ``roles`` (all of
    them, or with ``match="any"`` at least one); 401 without a caller, 403
    with an ``insufficient_scope`` challenge naming the roles otherwise."""
    if not roles:
        raise ValueError("require_roles() needs at least one role")
    if match not in ("all", "any"):
        raise ValueError(f"require_roles(match=...) must be 'all' or 'any', not {match!r}")
    for role in roles:
        if not isinstance(role, str):
            raise TypeError(f"require_roles() takes role names as str, not {type(role).__name__}")
        if not role or not set(role) <= _SCOPE_TOKEN_CHARACTERS:
            raise ValueError(
                f"require_roles(): {role!r} cannot be named in a WWW-Authenticate challenge "
                "(printable ASCII without blanks, quotes or backslashes)"
            )
    wanted = frozenset(roles)

    def holds(held: tuple[str, ...]) -> bool:
        return wanted.issubset(held) if match == "all" else not wanted.isdisjoint(held)

    forbidden = {"WWW-Authenticate": f'Bearer error="insufficient_scope", scope="{" ".join(roles)}"'}

    async def check_roles(connection: HTTPConnection, user: AuthUser = Depends(current_user)) -> AuthUser:
        if holds(user.roles):
            return user
        raise _refuse(connection, 403, "Forbidden", forbidden)

    check_roles.__qualname__ = check_roles.__name__ = f"require_roles({', '.join(map(repr, roles))})"
    return check_roles


async def public() -> None:
    """Marks a route's path public (GET and HEAD only); see ``Public``."""


# ``@app.get("/status", dependencies=[Public])``: the guard lets GET and HEAD
# requests for that route's path through without a token. Both installs
# collect these routes at start-up and refuse (ValueError) a Public route with
# path parameters or with methods other than GET and HEAD.
Public: Any = Depends(public)
