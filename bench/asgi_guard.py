"""The guard as a Python developer would write it as a pure ASGI middleware:
the comparison point for ``halvo_auth_sdk.asgi.CentralAuthMiddleware``.

The same rules and answers as the native middleware, written the usual way:
the path from the scope, headers decoded from ``scope["headers"]``, the
cookie parsed with Starlette's parser, one pooled HTTP client per event loop
(httpx or aiohttp, what a user would pick), closed at the lifespan
shut-down, and optionally a cache of active answers (keys are digests of the
token, least recently used evicted first, never kept past ``exp``).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import time
import urllib.parse
from collections import OrderedDict

from starlette.requests import cookie_parser

PUBLIC_PATHS = ("/health", "/docs", "/openapi.json")
INTERNAL_PATHS = ("/__halvo__/routes",)
SAFE_METHODS = ("GET", "HEAD", "OPTIONS")


class IntrospectionFailed(Exception):
    pass


class _HttpxClient:
    def __init__(self, timeout: float, limit: int) -> None:
        import httpx

        self._client = httpx.AsyncClient(timeout=timeout, limits=httpx.Limits(max_connections=limit))

    async def post(self, url: str, headers: dict):
        try:
            response = await self._client.post(url, headers=headers)
            if 300 <= response.status_code < 400:
                raise IntrospectionFailed("redirect")
            return response.json()
        except IntrospectionFailed:
            raise
        except Exception as error:  # every failed exchange is a 503
            raise IntrospectionFailed(str(error)) from error

    async def aclose(self) -> None:
        await self._client.aclose()


class _AiohttpClient:
    def __init__(self, timeout: float, limit: int) -> None:
        import aiohttp

        self._session = aiohttp.ClientSession(
            timeout=aiohttp.ClientTimeout(total=timeout), connector=aiohttp.TCPConnector(limit=limit)
        )

    async def post(self, url: str, headers: dict):
        try:
            async with self._session.post(url, headers=headers, allow_redirects=False) as response:
                if 300 <= response.status < 400:
                    raise IntrospectionFailed("redirect")
                return json.loads(await response.read())
        except IntrospectionFailed:
            raise
        except Exception as error:
            raise IntrospectionFailed(str(error)) from error

    async def aclose(self) -> None:
        await self._session.close()


CLIENTS = {"httpx": _HttpxClient, "aiohttp": _AiohttpClient}


def _json_answer(status: int, detail: str, extra: list | None = None) -> tuple[dict, dict]:
    body = json.dumps({"detail": detail}).encode()
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]
    return (
        {"type": "http.response.start", "status": status, "headers": headers + (extra or [])},
        {"type": "http.response.body", "body": body},
    )


UNAUTHORIZED = _json_answer(401, "Unauthorized", [(b"www-authenticate", b"Bearer")])
EXPIRED = _json_answer(401, "Session expired", [(b"www-authenticate", b'Bearer error="invalid_token"')])
UNREACHABLE = _json_answer(503, "Auth service unreachable")
CROSS_ORIGIN = _json_answer(403, "Cross-origin request refused")


class PythonASGIGuard:
    def __init__(self, app, *, client: str = "httpx", cache_ttl: float = 0.0, cache_size: int = 10_000,
                 timeout: float = 3.0, max_introspections: int = 100) -> None:
        self.app = app
        self.introspect_url = os.environ["AUTH_INTROSPECT_URL"]
        self.login_url = os.environ["AUTH_LOGIN_URL"]
        self.credentials = {
            "X-Client-Id": os.environ["HALVO_CLIENT_ID"],
            "X-Client-Secret": os.environ["HALVO_CLIENT_SECRET"],
            "Accept-Encoding": "identity",
        }
        self.client_kind = client
        self.timeout = timeout
        self.limit = max_introspections
        self.cache_ttl = cache_ttl
        self.cache_size = cache_size
        self.cache: OrderedDict[bytes, tuple[dict, float]] = OrderedDict()
        self.clients: dict[asyncio.AbstractEventLoop, object] = {}

    async def __call__(self, scope, receive, send):
        kind = scope["type"]
        if kind == "lifespan":
            await self.app(scope, self._watch_shutdown(receive), send)
            return
        if kind not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        path = scope["path"]
        root = scope.get("root_path", "")
        if root and path.startswith(root) and (len(path) == len(root) or path[len(root)] == "/"):
            path = path[len(root):]
        state = scope.setdefault("state", {})
        if path in INTERNAL_PATHS or path in PUBLIC_PATHS:
            state["user"], state["roles"] = None, []
            await self.app(scope, receive, send)
            return

        headers = {}
        for name, value in scope["headers"]:
            headers.setdefault(name.decode("latin-1").lower(), value.decode("latin-1"))
        token = _bearer(headers.get("authorization"))
        from_cookie = False
        if not token:
            cookie = cookie_parser(headers.get("cookie", "")).get("access_token", "")
            token = cookie if _usable(cookie) else ""
            from_cookie = bool(token)
        if not token:
            await self._refuse(scope, headers, send, UNAUTHORIZED)
            return
        if from_cookie and kind == "http" and _cross_origin_write(scope["method"], headers):
            await self._answer(send, CROSS_ORIGIN)
            return

        answer = self._cached(token)
        if answer is None:
            try:
                answer = await self._introspect(token)
            except IntrospectionFailed:
                await self._answer(send, UNREACHABLE, kind)
                return
        if not isinstance(answer, dict):
            await self._answer(send, UNREACHABLE, kind)
            return
        if answer.get("active") is not True:
            await self._refuse(scope, headers, send, EXPIRED)
            return
        self._keep(token, answer)
        state["user"] = answer.get("user")
        state["roles"] = answer.get("roles")
        await self.app(scope, receive, send)

    # --------------------------------------------------------------- answers

    async def _refuse(self, scope, headers, send, answer) -> None:
        if scope["type"] == "http" and "text/html" in headers.get("accept", ""):
            location = self.login_url + "?redirect_url=" + urllib.parse.quote(_url(scope, headers), safe="")
            await send({"type": "http.response.start", "status": 307,
                        "headers": [(b"location", location.encode("latin-1")), (b"content-length", b"0")]})
            await send({"type": "http.response.body", "body": b""})
            return
        await self._answer(send, answer, scope["type"])

    @staticmethod
    async def _answer(send, answer, kind: str = "http") -> None:
        if kind == "websocket":
            await send({"type": "websocket.close", "code": 1008})
            return
        start, body = answer
        await send(start)
        await send(body)

    # --------------------------------------------------------- introspection

    def _client(self):
        loop = asyncio.get_running_loop()
        client = self.clients.get(loop)
        if client is None:
            client = self.clients[loop] = CLIENTS[self.client_kind](self.timeout, self.limit)
        return client

    async def _introspect(self, token: str):
        headers = {"Authorization": "Bearer " + token, **self.credentials}
        return await self._client().post(self.introspect_url, headers)

    def _cached(self, token: str):
        if not self.cache_ttl:
            return None
        key = hashlib.sha256(token.encode()).digest()
        hit = self.cache.get(key)
        if hit is None:
            return None
        answer, until = hit
        if time.monotonic() >= until:
            del self.cache[key]
            return None
        self.cache.move_to_end(key)
        return answer

    def _keep(self, token: str, answer: dict) -> None:
        if not self.cache_ttl:
            return
        ttl = self.cache_ttl
        exp = answer.get("exp")
        if isinstance(exp, (int, float)) and not isinstance(exp, bool):
            ttl = min(ttl, exp - time.time())
        if ttl <= 0:
            return
        key = hashlib.sha256(token.encode()).digest()
        self.cache[key] = (answer, time.monotonic() + ttl)
        self.cache.move_to_end(key)
        while len(self.cache) > self.cache_size:
            self.cache.popitem(last=False)

    def _watch_shutdown(self, receive):
        async def watched():
            message = await receive()
            if message["type"] == "lifespan.shutdown":
                await self.aclose()
            return message

        return watched

    async def aclose(self) -> None:
        loop = asyncio.get_running_loop()
        client = self.clients.pop(loop, None)
        if client is not None:
            await client.aclose()


def _usable(token: str) -> bool:
    return bool(token) and all("!" <= c <= "~" for c in token)


def _bearer(authorization: str | None) -> str:
    if not authorization or authorization[:7].lower() != "bearer ":
        return ""
    token = authorization[7:].split(" ", 1)[0]
    return token if _usable(token) else ""


def _cross_origin_write(method: str, headers: dict) -> bool:
    if method in SAFE_METHODS:
        return False
    site = headers.get("sec-fetch-site")
    if site is not None:
        return site not in ("same-origin", "none")
    origin = headers.get("origin")
    return origin is not None and not _same_origin(origin, headers.get("host"))


DEFAULT_PORTS = {"http": ":80", "ws": ":80", "https": ":443", "wss": ":443"}


def _same_origin(origin: str, host: str | None) -> bool:
    scheme, sep, authority = origin.partition("://")
    if not sep or host is None or not authority or any(c in authority for c in "/?#@"):
        return False
    port = DEFAULT_PORTS.get(scheme.lower(), "")

    def bare(a: str) -> str:
        a = a.lower()
        return a[: -len(port)] if port and a.endswith(port) else a

    return bare(authority) == bare(host)


def _url(scope, headers) -> str:
    host = headers.get("host") or "%s:%d" % tuple(scope["server"])
    query = scope.get("query_string", b"")
    url = f"{scope.get('scheme', 'http')}://{host}{urllib.parse.quote(scope['path'])}"
    return url + ("?" + query.decode("latin-1") if query else "")
