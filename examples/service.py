"""Example FastAPI service guarded by the central authentication service.

Routes:
  GET /health   public (the guard lets it through without a token)
  GET /         HTML greeting for the signed-in caller
  GET /me       JSON: the caller's user and roles, as the guard left them on request.state
  GET /admin    only for callers holding the "admin" role (403 otherwise)

It reads its configuration from the environment, as every guarded service does:
AUTH_INTROSPECT_URL, AUTH_LOGIN_URL, HALVO_CLIENT_ID, HALVO_CLIENT_SECRET (when
``add_central_auth`` runs) and SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL,
HALVO_SERVICE_SECRET (at start-up, for the registration). ``devserver/demo.py``
sets all of them; to run it by hand:

    uvicorn examples.service:app --host 127.0.0.1 --port 8701
"""

from __future__ import annotations

import html

from fastapi import Depends, FastAPI, HTTPException, Request
from fastapi.responses import HTMLResponse

from halvo_auth_sdk.middleware import add_central_auth

app = FastAPI(title="Halvo example service")
add_central_auth(app)


def caller_roles(request: Request) -> list[str]:
    roles = getattr(request.state, "roles", None)
    return [r for r in roles if isinstance(r, str)] if isinstance(roles, list) else []


def require_role(role: str):
    def check(request: Request) -> None:
        if role not in caller_roles(request):
            raise HTTPException(status_code=403, detail=f"Requires the role '{role}'")

    return Depends(check)


@app.get("/health")
async def health() -> dict:
    return {"status": "ok"}


@app.get("/", response_class=HTMLResponse)
async def home(request: Request) -> str:
    user = getattr(request.state, "user", None)
    roles = ", ".join(caller_roles(request)) or "(none)"
    return (
        "<!doctype html><html><head><meta charset='utf-8'><title>Example service</title></head>"
        "<body style='font-family:system-ui,sans-serif;max-width:40rem;margin:2rem auto'>"
        f"<h1>Hello, <span id='user'>{html.escape(str(user))}</span></h1>"
        f"<p>Your roles: <span id='roles'>{html.escape(roles)}</span></p>"
        "<ul><li><a href='/me'>/me</a>: who you are, as JSON</li>"
        "<li><a href='/admin'>/admin</a>: only for the role <code>admin</code></li>"
        "<li><a href='/health'>/health</a>: public</li></ul>"
        "</body></html>"
    )


@app.get("/me")
async def me(request: Request) -> dict:
    return {
        "user": getattr(request.state, "user", None),
        "roles": getattr(request.state, "roles", None),
    }


@app.get("/admin", dependencies=[require_role("admin")])
async def admin(request: Request) -> dict:
    return {"detail": f"Welcome to the admin area, {request.state.user}"}
