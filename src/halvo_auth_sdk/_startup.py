"""What both installs do with the application at each start-up, besides
registering: collect the routes marked ``Public`` and declare the guard in
the OpenAPI document.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

from halvo_auth_sdk.fastapi import public

__all__ = ["BEARER_SCHEME", "COOKIE_SCHEME", "PUBLIC_METHODS", "document_security", "prepare", "public_routes"]

# A public path lets these methods through without a token; every other
# method, and a websocket handshake, on it is guarded.
PUBLIC_METHODS = frozenset({"GET", "HEAD"})

BEARER_SCHEME = "BearerToken"
COOKIE_SCHEME = "AccessTokenCookie"
SECURITY_SCHEMES = {
    BEARER_SCHEME: {
        "type": "http",
        "scheme": "bearer",
        "description": "A token of the central authentication service, as `Authorization: Bearer <token>`.",
    },
    COOKIE_SCHEME: {
        "type": "apiKey",
        "in": "cookie",
        "name": "access_token",
        "description": "The central authentication service's sign-in cookie.",
    },
}
# Either one admits (a list of alternatives).
SECURITY: list[dict[str, list[str]]] = [{BEARER_SCHEME: []}, {COOKIE_SCHEME: []}]


def _routes_of(app: Any) -> Iterable[Any]:
    routes: Iterable[Any] | None = getattr(app, "routes", None)
    if routes is None:
        return ()
    try:
        # Recent FastAPI releases keep an included router as one entry and
        # resolve its routes (with their full paths and dependencies) lazily.
        from fastapi.routing import iter_route_contexts
    except ImportError:
        return routes
    return iter_route_contexts(list(routes))


def _is_marked_public(route: Any) -> bool:
    return any(getattr(d, "dependency", None) is public for d in getattr(route, "dependencies", None) or ())


def _describe(route: Any) -> str:
    methods = getattr(route, "methods", None)
    name = getattr(route, "name", None)
    verbs = ",".join(sorted(methods)) if methods else "WEBSOCKET"
    return f"{verbs} {getattr(route, 'path', '?')}" + (f" ({name})" if name else "")


def public_routes(app: Any) -> tuple[str, ...]:
    """The paths of the application's routes marked ``Public``, in route
    order. A Public route that would open more than one fixed path for GET
    and HEAD is refused with ``ValueError`` naming it."""
    found: list[str] = []
    for route in _routes_of(app):
        if not _is_marked_public(route):
            continue
        path = getattr(route, "path", None)
        methods = getattr(route, "methods", None)
        if not isinstance(path, str) or methods is None:
            raise ValueError(
                f"Public route {_describe(route)}: only HTTP routes can be public; websocket handshakes are always guarded"
            )
        if getattr(route, "param_convertors", None) or "{" in path:
            raise ValueError(
                f"Public route {_describe(route)}: a public route must not have path parameters "
                "(it would open every path the pattern matches)"
            )
        other = set(methods) - PUBLIC_METHODS
        if other:
            raise ValueError(
                f"Public route {_describe(route)}: only GET and HEAD can be public, not {', '.join(sorted(other))}"
            )
        if path not in found:
            found.append(path)
    return tuple(found)


def _declare(schema: Any, public_paths: frozenset[str]) -> None:
    if not isinstance(schema, dict):
        return
    components = schema.setdefault("components", {})
    schemes = components.setdefault("securitySchemes", {})
    for name, scheme in SECURITY_SCHEMES.items():
        schemes.setdefault(name, dict(scheme))
    for path, operations in (schema.get("paths") or {}).items():
        if not isinstance(operations, dict):
            continue
        for method, operation in operations.items():
            if not isinstance(operation, dict) or method.upper() not in _OPERATION_METHODS:
                continue
            if path in public_paths and method.upper() in PUBLIC_METHODS:
                continue
            security = operation.setdefault("security", [])
            for requirement in SECURITY:
                if requirement not in security:
                    security.append(dict(requirement))


_OPERATION_METHODS = frozenset({"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD", "PATCH", "TRACE"})


class _DocumentedOpenAPI:
    """The application's own ``openapi`` (FastAPI's, or the service's
    customisation), with the guard declared in what it returns."""

    def __init__(self, produce: Callable[[], Any], public_paths: frozenset[str]) -> None:
        self.produce = produce
        self.public_paths = public_paths
        self._declared: Any = None  # the document last declared in, kept alive so its id stays its own

    def __call__(self) -> Any:
        schema = self.produce()
        if schema is not self._declared:
            _declare(schema, self.public_paths)
            self._declared = schema
        return schema


def document_security(app: Any, public_paths: Iterable[str]) -> None:
    """Declare the bearer token and the sign-in cookie in the application's
    OpenAPI document, on every operation the guard protects (all but GET and
    HEAD on ``public_paths``). Applications without ``openapi`` are left alone."""
    current = getattr(app, "openapi", None)
    if not callable(current):
        return
    paths = frozenset(public_paths)
    if isinstance(current, _DocumentedOpenAPI):  # a later start-up of the same application
        current.public_paths = paths
        current._declared = None
        return
    app.openapi = _DocumentedOpenAPI(current, paths)


def prepare(app: Any, public_paths: Iterable[str]) -> tuple[str, ...]:
    """At each start-up: the public paths (the configured ones, then the
    routes marked ``Public``), with the OpenAPI document declaring the rest
    guarded."""
    paths = tuple(public_paths)
    paths += tuple(p for p in public_routes(app) if p not in paths)
    document_security(app, paths)
    return paths
