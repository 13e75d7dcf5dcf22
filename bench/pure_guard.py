"""The request guard as a Python developer would write it: the comparison point.

Same outcomes as the SDK's guard on every path, written the straightforward
way: an ``async def`` HTTP middleware, and one ``httpx.AsyncClient(timeout=3)``
per introspected request. Literally, each client builds a fresh SSL context;
with ``shared_trust_store`` one context is built at the first introspection
and handed to every client, as the SDK's guard does.

``httpx``, ``JSONResponse`` and ``RedirectResponse`` are looked up as module
attributes at each use, so the micro-benchmarks can bind substitutes here
exactly as they do on ``halvo_auth_sdk.middleware``.
"""

from __future__ import annotations

import os
import urllib.parse

import httpx
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, RedirectResponse

PUBLIC_PATHS = ("/health", "/docs", "/openapi.json")
INTERNAL_PATHS = ("/__halvo__/routes",)
SAFE_METHODS = ("GET", "HEAD", "OPTIONS")


def routed_path(scope):
    root_path = scope.get("root_path", "")
    path = scope["path"]
    if root_path and path.startswith(root_path + "/"):
        return path[len(root_path):]
    return "" if root_path and path == root_path else path


def usable(token):
    return bool(token) and all("!" <= c <= "~" for c in token)


def cross_origin(request):
    if request.scope["method"] in SAFE_METHODS:
        return False
    site = request.headers.get("sec-fetch-site")
    if site is not None:
        return site not in ("same-origin", "none")
    origin = request.headers.get("origin")
    if origin is None:
        return False
    return origin.partition("://")[2].lower() != (request.headers.get("host") or "").lower()


def make_guard(introspect_url, login_url, client_id, client_secret, shared_trust_store=False):
    """Return the guard coroutine function bound to these settings."""
    trust_store = []

    async def central_auth(request: Request, call_next):
        path = routed_path(request.scope)
        if path in INTERNAL_PATHS or path in PUBLIC_PATHS:
            return await call_next(request)

        token = None
        auth = request.headers.get("authorization")
        if auth and auth.lower().startswith("bearer "):
            token = auth.split(" ")[1]
        from_cookie = not usable(token)
        if from_cookie:
            token = request.cookies.get("access_token")
        if not usable(token):
            if "text/html" in request.headers.get("accept", ""):
                target = urllib.parse.quote(str(request.url), safe="")
                return RedirectResponse(str(login_url) + "?redirect_url=" + target)
            return JSONResponse({"detail": "Unauthorized"}, status_code=401)
        if from_cookie and cross_origin(request):
            return JSONResponse({"detail": "Cross-origin request refused"}, status_code=403)

        try:
            if shared_trust_store:
                if not trust_store:
                    trust_store.append(httpx.create_ssl_context())
                client = httpx.AsyncClient(timeout=3, verify=trust_store[0])
            else:
                client = httpx.AsyncClient(timeout=3)
            async with client:
                res = await client.post(
                    introspect_url,
                    headers={
                        "Authorization": "Bearer " + token,
                        "X-Client-Id": client_id,
                        "X-Client-Secret": client_secret,
                    },
                )
                data = res.json()
        except Exception:
            return JSONResponse({"detail": "Auth service unreachable"}, status_code=503)
        if not isinstance(data, dict):
            return JSONResponse({"detail": "Auth service unreachable"}, status_code=503)
        if data.get("active") is not True:
            return JSONResponse({"detail": "Session expired"}, status_code=401)

        request.state.user = data.get("user")
        request.state.roles = data.get("roles")
        return await call_next(request)

    return central_auth


def add_python_auth(app: FastAPI, shared_trust_store: bool = False) -> None:
    """Install the pure-Python guard, configured from the same variables as the SDK."""
    guard = make_guard(
        os.getenv("AUTH_INTROSPECT_URL"),
        os.getenv("AUTH_LOGIN_URL"),
        os.getenv("HALVO_CLIENT_ID"),
        os.getenv("HALVO_CLIENT_SECRET"),
        shared_trust_store,
    )
    app.middleware("http")(guard)
