"""Development central authentication service. DEVELOPMENT ONLY.

Everything lives in memory and is lost on restart; users come from settings
with public default passwords (see ``devserver/settings.py``). It speaks the
exchanges that a service guarded by ``add_central_auth`` relies on:

  GET  /login           sign-in form (``redirect_url`` query value kept in the form)
  POST /login           checks the form, sets the ``access_token`` cookie, redirects
  POST /logout          revokes the token (cookie or bearer) and drops the cookie;
                        first tells every registered service (POST /__halvo__/revoke)
  POST /api/token       JSON {"username", "password"} -> {"access_token", ...}
  POST /introspect      token check for services (client id + secret headers)
  POST /register        service registration (shared service secret header)
  GET  /services        page: registered services, their live route lists and
                        their answers to the last revocation call
  GET  /api/services    the same as JSON
  GET  /                who is signed in, links
  GET  /health          liveness

Run on its own with ``python -m devserver.central`` from the repository root
(it listens on 127.0.0.1 only); ``devserver/demo.py`` starts it with the
example service.
"""

from __future__ import annotations

import asyncio
import hmac
import html
import json
import logging
import math
import secrets
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

if __package__ in (None, ""):  # run as a script: make the ``devserver`` package importable
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import httpx
from fastapi import FastAPI, Request
from fastapi.responses import HTMLResponse, JSONResponse, RedirectResponse, Response

from devserver.settings import HOST, DevUser, Settings, load_settings

COOKIE_NAME = "access_token"
SERVICE_SECRET_HEADER = "X-Halvo-Service-Secret"
ROUTES_PATH = "/__halvo__/routes"
ROUTES_TIMEOUT_SECONDS = 3.0
REVOKE_PATH = "/__halvo__/revoke"
REVOKE_TIMEOUT_SECONDS = 2.0
# Bodies of the two form/JSON endpoints are tiny; refuse anything larger.
MAX_BODY_BYTES = 16 * 1024

logger = logging.getLogger("devserver.central")


def same_secret(given: str | None, expected: str) -> bool:
    """Constant-time comparison; a missing value never matches."""
    if given is None:
        return False
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


def bearer_token(request: Request) -> str | None:
    auth = request.headers.get("authorization", "")
    scheme, _, token = auth.partition(" ")
    if scheme.lower() == "bearer" and token.strip():
        return token.strip()
    return None


@dataclass
class Session:
    user: DevUser
    issued_at: float  # wall clock, reported to callers
    expires_at: float  # wall clock, reported to callers
    deadline: float  # monotonic clock, decides expiry


class TokenStore:
    """Opaque random tokens mapped to their user, in memory."""

    def __init__(self, ttl: float) -> None:
        self.ttl = ttl
        self._sessions: dict[str, Session] = {}

    def issue(self, user: DevUser) -> tuple[str, Session]:
        self._purge_expired()
        token = secrets.token_urlsafe(32)
        now = time.time()
        session = Session(user, now, now + self.ttl, time.monotonic() + self.ttl)
        self._sessions[token] = session
        return token, session

    def lookup(self, token: str | None) -> Session | None:
        if not token:
            return None
        session = self._sessions.get(token)
        if session is None:
            return None
        if time.monotonic() >= session.deadline:
            del self._sessions[token]
            return None
        return session

    def revoke(self, token: str | None) -> bool:
        return token is not None and self._sessions.pop(token, None) is not None

    def _purge_expired(self) -> None:
        now = time.monotonic()
        for token in [t for t, s in self._sessions.items() if now >= s.deadline]:
            del self._sessions[token]


def redirect_target_allowed(url: str, service_base_urls: list[str]) -> bool:
    """True when ``url`` lies under the base URL of a registered service.

    Compared on parsed parts (scheme, host, port, path prefix) so that tricks
    like ``http://good@evil/`` or ``//evil`` do not pass; backslashes and
    control characters, which browsers read differently from parsers, are
    refused outright.
    """
    if any(c == "\\" or ord(c) < 0x21 or ord(c) == 0x7F for c in url):
        return False
    try:
        target = urlsplit(url)
        target_port = target.port
    except ValueError:
        return False
    if target.scheme not in ("http", "https") or not target.hostname or target.username is not None:
        return False
    for base_url in service_base_urls:
        base = urlsplit(base_url)
        try:
            base_port = base.port
        except ValueError:
            continue
        default = {"http": 80, "https": 443}
        if (
            base.scheme == target.scheme
            and (base.hostname or "").lower() == target.hostname.lower()
            and (base_port or default[base.scheme]) == (target_port or default[target.scheme])
        ):
            prefix = base.path.rstrip("/")
            if not prefix or target.path == prefix or target.path.startswith(prefix + "/"):
                return True
    return False


def revocation_result(resp: httpx.Response) -> str:
    """A service's answer to a revocation call, in words (it holds no token)."""
    if resp.status_code != 200:
        return f"refused: HTTP {resp.status_code}"
    try:
        answer = resp.json()
        count, shared, processes = answer["revoked"], answer["shared"], answer["processes"]
    except (ValueError, TypeError, KeyError):
        return "HTTP 200 with an answer of another shape"
    if shared is True:
        return f"dropped {counted(count, 'token')} from the caches of {counted(processes, 'process')} (shared cache)"
    return f"dropped {counted(count, 'token')} from its cache"


def counted(number: object, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}{'es' if noun.endswith('s') else 's'}"


def valid_base_url(url: str) -> bool:
    try:
        parts = urlsplit(url)
        parts.port
    except ValueError:
        return False
    return parts.scheme in ("http", "https") and bool(parts.hostname) and not parts.query and not parts.fragment


# ---------------------------------------------------------------- pages

_STYLE = """
body{font-family:system-ui,sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;color:#222}
.banner{background:#fff3cd;border:1px solid #e0c36a;padding:.5rem .8rem;border-radius:4px;font-size:.9rem}
form.login{display:grid;gap:.6rem;max-width:20rem} form.login label{display:grid;gap:.2rem}
input{padding:.4rem;font-size:1rem} button{padding:.45rem 1rem;font-size:1rem}
.error{color:#a00} table{border-collapse:collapse} td,th{border:1px solid #ccc;padding:.25rem .6rem;text-align:left}
code{background:#f3f3f3;padding:0 .2rem}
"""


def _page(title: str, body: str, status_code: int = 200) -> HTMLResponse:
    esc_title = html.escape(title)
    return HTMLResponse(
        "<!doctype html><html><head><meta charset='utf-8'>"
        f"<title>{esc_title}</title><style>{_STYLE}</style></head><body>"
        "<p class='banner'>Halvo development central authentication service: "
        "for local development only (in-memory, development users).</p>"
        f"<h1>{esc_title}</h1>{body}</body></html>",
        status_code=status_code,
    )


def _login_form(redirect_url: str, error: str | None = None) -> str:
    error_html = f"<p class='error' role='alert'>{html.escape(error)}</p>" if error else ""
    return (
        f"{error_html}<form class='login' method='post' action='/login'>"
        "<label>User name <input name='username' autocomplete='username' required autofocus></label>"
        "<label>Password <input name='password' type='password' autocomplete='current-password' required></label>"
        f"<input type='hidden' name='redirect_url' value='{html.escape(redirect_url, quote=True)}'>"
        "<button type='submit'>Sign in</button></form>"
    )


_SIGN_OUT_FORM = "<form method='post' action='/logout'><button type='submit'>Sign out</button></form>"


async def _read_body(request: Request) -> bytes | None:
    body = b""
    async for chunk in request.stream():
        body += chunk
        if len(body) > MAX_BODY_BYTES:
            return None
    return body


def create_app(settings: Settings | None = None) -> FastAPI:
    settings = settings or load_settings()
    tokens = TokenStore(settings.token_ttl)
    services: dict[str, str] = {}  # name -> base URL, in registration order
    cookie_max_age = max(1, math.ceil(settings.token_ttl))

    app = FastAPI(
        title="Halvo development central authentication service",
        description="DEVELOPMENT ONLY: in-memory users and tokens.",
    )
    app.state.settings = settings
    app.state.tokens = tokens
    app.state.services = services

    def authenticate(username: str, password: str) -> DevUser | None:
        user = settings.users.get(username)
        # Compare even for unknown names so that timing does not tell which names exist.
        expected = user.password if user is not None else secrets.token_urlsafe(16)
        if same_secret(password, expected) and user is not None:
            return user
        return None

    def set_token_cookie(response: Response, token: str) -> None:
        # Path "/" and no Domain: browsers then send it to every port on this host,
        # which is how a sign-in here reaches the services on their own ports.
        response.set_cookie(
            COOKIE_NAME, token, max_age=cookie_max_age, path="/", httponly=True, samesite="lax"
        )

    # Each service's answer to the last revocation call, for the services page.
    revocation_results: dict[str, str] = {}
    app.state.revocation_results = revocation_results

    async def tell_services(revoked: list[str]) -> None:
        """Tell every registered service that ``revoked`` no longer holds, so
        that the tokens stop working at once in every process that cached
        them. Each call is bounded as a whole, and they run side by side."""

        async def tell(client: httpx.AsyncClient, name: str, base_url: str) -> None:
            try:
                resp = await asyncio.wait_for(
                    client.post(
                        base_url + REVOKE_PATH,
                        json={"tokens": revoked},
                        headers={SERVICE_SECRET_HEADER: settings.service_secret},
                    ),
                    REVOKE_TIMEOUT_SECONDS,
                )
            except (httpx.HTTPError, TimeoutError) as exc:
                logger.warning("revocation not delivered to %s: %s", name, type(exc).__name__)
                revocation_results[name] = (
                    f"no answer within {REVOKE_TIMEOUT_SECONDS:g} s"
                    if isinstance(exc, (TimeoutError, httpx.TimeoutException))
                    else f"unreachable ({type(exc).__name__})"
                )
                return
            if resp.status_code != 200:
                # A service installed without the revocation endpoint answers
                # 401 or 404; its tokens live until its own cache lets them go.
                logger.info("revocation not taken by %s: HTTP %s", name, resp.status_code)
            revocation_results[name] = revocation_result(resp)

        async with httpx.AsyncClient() as client:
            await asyncio.gather(*(tell(client, n, u) for n, u in list(services.items())))

    async def revoke(*candidates: str | None) -> None:
        revoked = [t for t in dict.fromkeys(candidates) if t is not None and tokens.revoke(t)]
        if revoked and services:
            # Answered only once every service has dropped the tokens (or could
            # not be told in time): after a sign-out, no cached copy admits them.
            await tell_services(revoked)

    def current_session(request: Request) -> tuple[str | None, Session | None]:
        token = bearer_token(request) or request.cookies.get(COOKIE_NAME)
        return token, tokens.lookup(token)

    @app.get("/health")
    async def health() -> dict:
        return {"status": "ok"}

    def stale_cookie(request: Request) -> bool:
        """The browser holds a cookie that no longer names an active session.

        Tokens live in memory, so a restart of this service, a sign-out through
        the API or the end of the lifetime leaves such a cookie behind; guarded
        services then answer "Session expired" until it is replaced.
        """
        token = request.cookies.get(COOKIE_NAME)
        return bool(token) and tokens.lookup(token) is None

    def drop_token_cookie(response: Response) -> None:
        response.delete_cookie(COOKIE_NAME, path="/", httponly=True, samesite="lax")

    @app.get("/", response_class=HTMLResponse)
    async def home(request: Request) -> HTMLResponse:
        _, session = current_session(request)
        stale = stale_cookie(request)
        if session is not None:
            roles = ", ".join(session.user.roles) or "(none)"
            body = (
                f"<p>Signed in as <strong id='user'>{html.escape(session.user.name)}</strong>"
                f" with roles <span id='roles'>{html.escape(roles)}</span>.</p>"
                "<p id='session-status'>This browser's sign-in is active.</p>"
                f"{_SIGN_OUT_FORM}"
            )
        elif stale:
            body = (
                "<p id='session-status' class='error'>This browser's sign-in is no longer active "
                "(signed out, expired, or this service restarted); it has been cleared. "
                "<a href='/login'>Sign in again</a></p>"
            )
        else:
            body = "<p id='session-status'>Not signed in. <a href='/login'>Sign in</a></p>"
        body += "<p><a href='/services'>Registered services</a></p>"
        response = _page("Central authentication", body)
        if stale and session is None:
            drop_token_cookie(response)
        return response

    @app.get("/login", response_class=HTMLResponse)
    async def login_page(request: Request, redirect_url: str = "") -> HTMLResponse:
        if not stale_cookie(request):
            return _page("Sign in", _login_form(redirect_url))
        # Clearing the dead cookie here already helps: without any cookie the
        # services send the browser to this page instead of "Session expired".
        note = "<p id='session-status'>Your previous sign-in on this browser is no longer active.</p>"
        response = _page("Sign in", note + _login_form(redirect_url))
        drop_token_cookie(response)
        return response

    @app.post("/login")
    async def login(request: Request) -> Response:
        raw = await _read_body(request)
        if raw is None:
            return _page("Sign in", _login_form("", "Request too large."), status_code=413)
        form = parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True)
        username = form.get("username", [""])[0]
        password = form.get("password", [""])[0]
        redirect_url = form.get("redirect_url", [""])[0]
        user = authenticate(username, password)
        if user is None:
            return _page(
                "Sign in", _login_form(redirect_url, "Wrong user name or password."), status_code=401
            )
        token, _ = tokens.issue(user)
        target = redirect_url if redirect_target_allowed(redirect_url, list(services.values())) else "/"
        response = RedirectResponse(target, status_code=303)
        set_token_cookie(response, token)
        return response

    @app.post("/logout")
    async def logout(request: Request) -> Response:
        await revoke(bearer_token(request), request.cookies.get(COOKIE_NAME))
        if "text/html" in request.headers.get("accept", ""):
            response: Response = RedirectResponse("/login", status_code=303)
        else:
            response = JSONResponse({"detail": "Signed out"})
        drop_token_cookie(response)
        return response

    @app.post("/api/token")
    async def token_api(request: Request) -> JSONResponse:
        raw = await _read_body(request)
        try:
            data = json.loads(raw) if raw is not None else None
        except ValueError:
            data = None
        if (
            not isinstance(data, dict)
            or not isinstance(data.get("username"), str)
            or not isinstance(data.get("password"), str)
        ):
            return JSONResponse(
                {"detail": 'Send JSON {"username": "...", "password": "..."}'}, status_code=400
            )
        user = authenticate(data["username"], data["password"])
        if user is None:
            return JSONResponse({"detail": "Wrong user name or password"}, status_code=401)
        token, _ = tokens.issue(user)
        return JSONResponse(
            {"access_token": token, "token_type": "bearer", "expires_in": settings.token_ttl}
        )

    @app.post("/introspect")
    async def introspect(request: Request) -> JSONResponse:
        if not (
            same_secret(request.headers.get("x-client-id"), settings.client_id)
            and same_secret(request.headers.get("x-client-secret"), settings.client_secret)
        ):
            return JSONResponse({"detail": "Invalid client credentials"}, status_code=401)
        session = tokens.lookup(bearer_token(request))
        if session is None:
            return JSONResponse({"active": False})
        return JSONResponse(
            {
                "active": True,
                "user": session.user.name,
                "roles": list(session.user.roles),
                "iat": int(session.issued_at),
                "exp": int(session.expires_at),
            }
        )

    @app.post("/register")
    async def register(request: Request, name: str = "", base_url: str = "") -> JSONResponse:
        if not same_secret(request.headers.get(SERVICE_SECRET_HEADER), settings.service_secret):
            return JSONResponse({"detail": "Forbidden"}, status_code=403)
        if not name or not valid_base_url(base_url):
            return JSONResponse(
                {"detail": "Query parameters name and base_url (an http or https URL) are required"},
                status_code=400,
            )
        services[name] = base_url.rstrip("/")
        return JSONResponse({"registered": name, "base_url": services[name]})

    async def service_listing() -> list[dict]:
        async def read_routes(client: httpx.AsyncClient, name: str, base_url: str) -> dict:
            entry: dict = {
                "name": name,
                "base_url": base_url,
                "routes": None,
                "error": None,
                "revocation": revocation_results.get(name),
            }
            try:
                resp = await client.get(
                    base_url + ROUTES_PATH, headers={SERVICE_SECRET_HEADER: settings.service_secret}
                )
                if resp.status_code != 200:
                    entry["error"] = f"{ROUTES_PATH} answered HTTP {resp.status_code}"
                else:
                    entry["routes"] = resp.json()
            except (httpx.HTTPError, ValueError) as exc:
                entry["error"] = f"could not read {ROUTES_PATH}: {type(exc).__name__}"
            return entry

        async with httpx.AsyncClient(timeout=ROUTES_TIMEOUT_SECONDS) as client:
            return list(
                await asyncio.gather(*(read_routes(client, n, u) for n, u in list(services.items())))
            )

    @app.get("/api/services")
    async def services_json() -> list[dict]:
        return await service_listing()

    @app.get("/services", response_class=HTMLResponse)
    async def services_page() -> HTMLResponse:
        listing = await service_listing()
        if not listing:
            return _page("Registered services", "<p>No service has registered yet.</p>")
        parts = []
        for entry in listing:
            base = html.escape(entry["base_url"], quote=True)
            parts.append(
                f"<section class='service'><h2>{html.escape(entry['name'])}</h2>"
                f"<p><a href='{base}'>{base}</a></p>"
            )
            if entry["error"]:
                parts.append(f"<p class='error'>{html.escape(entry['error'])}</p>")
            else:
                rows = []
                for route in entry["routes"]:
                    method = html.escape(str(route.get("method")))
                    path = html.escape(str(route.get("path")))
                    rows.append(f"<tr><td>{method}</td><td><code>{path}</code></td></tr>")
                parts.append(
                    "<table><tr><th>Method</th><th>Path</th></tr>" + "".join(rows) + "</table>"
                )
            result = entry["revocation"] or "none since it registered"
            parts.append(
                f"<p class='revocation'>Revocation call at the last sign-out: <span>{html.escape(result)}</span></p>"
                "</section>"
            )
        return _page("Registered services", "".join(parts))

    return app


def main() -> None:
    import uvicorn

    settings = load_settings()
    print(
        "Halvo development central authentication service (DEVELOPMENT ONLY) on "
        f"{settings.central_url}",
        flush=True,
    )
    uvicorn.run(create_app(settings), host=HOST, port=settings.central_port)


if __name__ == "__main__":
    main()
