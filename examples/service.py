"""Example FastAPI service guarded by the central authentication service.

Routes:
  GET /health   public (the guard lets it through without a token)
  GET /         HTML page for the signed-in caller
  GET /me       JSON: the caller's user and roles
  GET /admin    only for callers holding the "admin" role (403 otherwise)

The handlers take the caller from the kit's dependencies (``CurrentUser``,
``require_roles``); ``/docs`` sends a token through its "Authorize" button.

Browsers get HTML pages, also for the guard's refusals ("Session expired",
403); API clients keep getting the JSON answers. Every page has a header with
the signed-in user, a sign-out button that posts to the central service and a
link to the central service's list of services.

HALVO_EXAMPLE_INSTALL picks how the kit is installed:

  contract (default)  ``add_central_auth(app)``: every guarded request asks the
                      central service
  asgi                ``CentralAuthMiddleware`` with ``cache_ttl=30``: an active
                      answer is reused for 30 s, and the central service's
                      revocation call (POST /__halvo__/revoke, at sign-out)
                      drops it at once; its log lines are shown

It reads its configuration from the environment, as every guarded service does:
AUTH_INTROSPECT_URL, AUTH_LOGIN_URL, HALVO_CLIENT_ID, HALVO_CLIENT_SECRET (when
the guard is installed) and SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL,
HALVO_SERVICE_SECRET (at start-up, for the registration). The central service's
sign-out and services pages are taken to live beside its login page.
``devserver/demo.py`` sets all of them; to run it by hand:

    uvicorn examples.service:app --host 127.0.0.1 --port 8701
    HALVO_EXAMPLE_INSTALL=asgi uvicorn examples.service:app --host 127.0.0.1 --port 8702
"""

from __future__ import annotations

import html
import json
import logging
import os
from urllib.parse import quote, urlsplit

from fastapi import Depends, FastAPI, Request
from fastapi.responses import HTMLResponse, Response
from starlette.authentication import BaseUser

from halvo_auth_sdk.asgi import CentralAuthMiddleware
from halvo_auth_sdk.fastapi import AuthUser, CurrentUser, require_roles
from halvo_auth_sdk.middleware import add_central_auth

CACHE_TTL_SECONDS = 30
INSTALL = os.getenv("HALVO_EXAMPLE_INSTALL") or "contract"

app = FastAPI(title="Halvo example service")
if INSTALL == "contract":
    add_central_auth(app)
    GUARD = "<code>add_central_auth(app)</code>: every request asks the central service."
elif INSTALL == "asgi":
    app.add_middleware(CentralAuthMiddleware, cache_ttl=CACHE_TTL_SECONDS)
    GUARD = (
        f"<code>CentralAuthMiddleware</code> with <code>cache_ttl={CACHE_TTL_SECONDS}</code>: "
        f"the central service's answer for a token is reused for {CACHE_TTL_SECONDS} s, "
        "and a sign-out drops it at once."
    )
    # The middleware reports its registration and the revocations it takes
    # through logging; show them beside uvicorn's own lines.
    _report = logging.StreamHandler()
    _report.setFormatter(logging.Formatter("%(levelname)s:     %(name)s: %(message)s"))
    logging.getLogger("halvo_auth_sdk").addHandler(_report)
    logging.getLogger("halvo_auth_sdk").setLevel(logging.INFO)
else:
    raise ValueError(f"HALVO_EXAMPLE_INSTALL is 'contract' or 'asgi', not {INSTALL!r}")

LOGIN_URL = os.getenv("AUTH_LOGIN_URL") or ""
_central = urlsplit(LOGIN_URL)
CENTRAL_URL = f"{_central.scheme}://{_central.netloc}" if _central.scheme and _central.netloc else ""

STYLE = """
body{font-family:system-ui,sans-serif;max-width:46rem;margin:2rem auto;padding:0 1rem;color:#222}
header{display:flex;gap:1rem;align-items:center;justify-content:space-between;
  border-bottom:1px solid #ccc;padding-bottom:.6rem;margin-bottom:1rem}
header form{margin:0} header nav{display:flex;gap:1rem;align-items:center}
button{padding:.45rem 1rem;font-size:1rem} .error{color:#a00}
code{background:#f3f3f3;padding:0 .2rem}
"""


def page(caller: BaseUser | None, title: str, body: str, status_code: int = 200) -> HTMLResponse:
    user = caller.display_name if caller is not None and caller.is_authenticated else None
    who = (
        f"<span>Signed in as <strong id='user'>{html.escape(user)}</strong></span>"
        if user is not None
        else "<span id='user-none'>Not signed in</span>"
    )
    central = html.escape(CENTRAL_URL, quote=True)
    # Signing out is the central service's business: the token is revoked there
    # and its cookie, shared by every service on this host, is dropped there.
    sign_out = (
        f"<form method='post' action='{central}/logout'><button id='sign-out' type='submit'>Sign out</button></form>"
        if user is not None
        else ""
    )
    return HTMLResponse(
        "<!doctype html><html><head><meta charset='utf-8'>"
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>"
        f"<header><a href='/'>Example service</a><nav>{who}"
        f"<a id='services' href='{central}/services'>Services</a>{sign_out}</nav></header>"
        f"<h1>{html.escape(title)}</h1>{body}</body></html>",
        status_code=status_code,
    )


def wants_html(request: Request) -> bool:
    return "text/html" in request.headers.get("accept", "")


def sign_in_link(request: Request) -> str:
    href = html.escape(f"{LOGIN_URL}?redirect_url={quote(str(request.url), safe='')}", quote=True)
    return f"<a id='sign-in' href='{href}'>Sign in again</a>"


@app.middleware("http")
async def pages_for_browsers(request: Request, call_next) -> Response:
    # Added after the guard, so it wraps the guard and sees its refusals too.
    response = await call_next(request)
    # The guard and the dependencies left the caller (if any) on the scope.
    caller = request.scope.get("user")
    if response.status_code not in (401, 403, 503) or not wants_html(request):
        return response
    if response.headers.get("content-type") != "application/json":
        return response
    body = b"".join([chunk async for chunk in response.body_iterator])
    try:
        detail = str(json.loads(body).get("detail", ""))
    except (ValueError, AttributeError):
        detail = ""
    if response.status_code == 401:
        message = (
            "<p>This browser's sign-in is no longer active: it was signed out, it expired, "
            "or the central service restarted.</p>"
            f"<p>{sign_in_link(request)}; the new sign-in replaces the old one.</p>"
        )
        return page(caller, detail or "Session expired", message, status_code=401)
    if response.status_code == 403:
        message = f"<p class='error'>{html.escape(detail)}</p><p><a href='/'>Back to the start page</a></p>"
        return page(caller, "Not allowed", message, status_code=403)
    message = "<p>The central authentication service did not answer. Try again in a moment.</p>"
    return page(caller, detail or "Auth service unreachable", message, status_code=503)


@app.get("/health")
async def health() -> dict:
    return {"status": "ok"}


@app.get("/", response_class=HTMLResponse)
async def home(user: CurrentUser) -> HTMLResponse:
    roles = ", ".join(user.roles) or "(none)"
    body = (
        f"<p>Your roles: <span id='roles'>{html.escape(roles)}</span></p>"
        f"<p id='guard'>This service is guarded by {GUARD}</p>"
        "<ul><li><a href='/me'>/me</a>: who you are, as JSON</li>"
        "<li><a href='/admin'>/admin</a>: only for the role <code>admin</code></li>"
        "<li><a href='/health'>/health</a>: public</li></ul>"
    )
    return page(user, f"Hello, {user.display_name}", body)


@app.get("/me")
async def me(user: CurrentUser) -> dict:
    return {"user": user.user, "roles": list(user.roles)}


@app.get("/admin")
async def admin(user: AuthUser = Depends(require_roles("admin"))) -> dict:
    return {"detail": f"Welcome to the admin area, {user.display_name}"}
