"""End to end: the development central service and the guarded example service,
once with each install of the kit.

All run as real servers (child processes, uvicorn) on free loopback ports and
are driven with a real httpx client, the way a browser or a script would.
"""

from __future__ import annotations

import asyncio
import html
import os
import queue
import secrets
import signal
import subprocess
import sys
import re
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

import httpx
import pytest
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, Response

REPO_ROOT = Path(__file__).resolve().parent.parent
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from devserver import central as dev_central  # noqa: E402
from devserver.launch import (  # noqa: E402
    CACHED_SERVICE_NAME,
    SERVICE_NAME,
    demo_servers,
    free_port,
    start_service,
    stop,
    wait_until_up,
)
from devserver.settings import load_settings  # noqa: E402
from peers import serve  # noqa: E402

BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
# Characters that must survive form and JSON encoding on the way in.
AWKWARD = "&= +%?#"
EXPECTED_ROUTES = [
    {"path": "/", "method": "GET"},
    {"path": "/admin", "method": "GET"},
    {"path": "/health", "method": "GET"},
    {"path": "/me", "method": "GET"},
]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    with demo_servers(tmp_path_factory.mktemp("demo"), token_ttl=600, awkward_password_suffix=AWKWARD) as started:
        yield started


@pytest.fixture(scope="module")
def short_lived(tmp_path_factory):
    with demo_servers(tmp_path_factory.mktemp("short"), token_ttl=1) as started:
        yield started


@pytest.fixture
def client():
    with httpx.Client(timeout=10.0, follow_redirects=False, trust_env=False) as c:
        yield c


def api_token(client: httpx.Client, settings, user: str, password: str) -> str:
    resp = client.post(settings.central_url + "/api/token", json={"username": user, "password": password})
    assert resp.status_code == 200, resp.text
    body = resp.json()
    assert body["token_type"] == "bearer"
    assert body["expires_in"] == settings.token_ttl
    return body["access_token"]


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def test_public_route_needs_no_token(demo, client):
    settings, _ = demo
    resp = client.get(settings.service_url + "/health")
    assert resp.status_code == 200
    assert resp.json() == {"status": "ok"}


@pytest.mark.parametrize(
    "accept, expected_status",
    [(BROWSER_ACCEPT, 307), ("text/html", 307), ("application/json", 401), (None, 401)],
)
def test_without_token_browsers_go_to_login_and_others_get_401(demo, client, accept, expected_status):
    settings, _ = demo
    url = settings.service_url + "/me?x=1&next=a%20b"
    headers = {"Accept": accept} if accept else {}
    if accept is None:
        client.headers.pop("Accept", None)
    resp = client.get(url, headers=headers)
    assert resp.status_code == expected_status
    if expected_status == 401:
        assert resp.json() == {"detail": "Unauthorized"}
        return
    location = resp.headers["location"]
    login_url = settings.central_url + "/login"
    assert location.startswith(login_url + "?redirect_url=")
    # The return URL comes back whole, its own query string included.
    assert parse_qs(urlsplit(location).query) == {"redirect_url": [url]}


def test_sign_in_through_the_form_reaches_the_service(demo, client):
    settings, passwords = demo
    return_url = settings.service_url + "/me?from=login"

    # 1. The service sends the browser to the login page.
    resp = client.get(return_url, headers={"Accept": BROWSER_ACCEPT})
    assert resp.status_code == 307
    login_page = client.get(resp.headers["location"], headers={"Accept": BROWSER_ACCEPT})
    assert login_page.status_code == 200
    assert "<form" in login_page.text and "name='password'" in login_page.text
    assert f"name='redirect_url' value='{return_url.replace('&', '&amp;')}'" in login_page.text

    # 2. Posting the form sets the token cookie and sends the browser back.
    resp = client.post(
        settings.central_url + "/login",
        data={"username": "carol", "password": passwords["carol"], "redirect_url": return_url},
    )
    assert resp.status_code == 303
    assert resp.headers["location"] == return_url
    set_cookie = resp.headers["set-cookie"]
    attributes = [part.strip().lower() for part in set_cookie.split(";")]
    assert attributes[0].startswith("access_token=") and len(attributes[0]) > len("access_token=") + 30
    assert "httponly" in attributes
    assert "samesite=lax" in attributes
    assert "path=/" in attributes
    assert not any(a.startswith("domain=") for a in attributes)

    # 3. The cookie set by the central service's port goes to the service's port too.
    resp = client.get(return_url, headers={"Accept": BROWSER_ACCEPT})
    assert resp.status_code == 200
    assert resp.json() == {"user": "carol", "roles": ["user", "admin"]}
    home = client.get(settings.central_url + "/")
    assert "Signed in as <strong id='user'>carol</strong>" in home.text

    # 4. Signing out revokes the token: the old cookie value is now refused.
    token = client.cookies["access_token"]
    resp = client.post(settings.central_url + "/logout", headers={"Accept": BROWSER_ACCEPT})
    assert resp.status_code == 303
    assert resp.headers["location"] == "/login"
    assert "access_token" not in client.cookies
    resp = client.get(settings.service_url + "/me", headers={"Cookie": f"access_token={token}"})
    assert resp.status_code == 401
    assert resp.json() == {"detail": "Session expired"}


def test_wrong_password_shows_the_form_again_without_cookie(demo, client):
    settings, passwords = demo
    resp = client.post(
        settings.central_url + "/login",
        data={"username": "carol", "password": passwords["dave"], "redirect_url": settings.service_url + "/"},
    )
    assert resp.status_code == 401
    assert "set-cookie" not in resp.headers
    assert "Wrong user name or password." in resp.text
    assert "<form" in resp.text


@pytest.mark.parametrize(
    "redirect_url, allowed",
    [
        ("{service}/admin?x=1&y=2", True),
        ("{service}", True),
        ("{service}/", True),
        ("", False),
        ("https://example.org/", False),
        ("//example.org/", False),
        ("/services", False),
        ("{service}@example.org/", False),
        ("http://user@{service_host}/", False),
        ("{central}/", False),
        ("javascript:alert(1)", False),
        ("{service}\\@example.org/", False),
        ("{service}/ok\r\nX-Injected: 1", False),
    ],
)
def test_sign_in_redirects_only_into_registered_services(demo, client, redirect_url, allowed):
    settings, passwords = demo
    target = redirect_url.format(
        service=settings.service_url,
        central=settings.central_url,
        service_host=urlsplit(settings.service_url).netloc,
    )
    resp = client.post(
        settings.central_url + "/login",
        data={"username": "dave", "password": passwords["dave"], "redirect_url": target},
    )
    assert resp.status_code == 303
    assert resp.headers["location"] == (target if allowed else "/")


def test_roles_decide_access_to_the_admin_route(demo, client):
    settings, passwords = demo
    carol = api_token(client, settings, "carol", passwords["carol"])
    dave = api_token(client, settings, "dave", passwords["dave"])

    assert client.get(settings.service_url + "/me", headers=bearer(dave)).json() == {
        "user": "dave",
        "roles": ["user"],
    }
    resp = client.get(settings.service_url + "/admin", headers=bearer(carol))
    assert resp.status_code == 200
    assert resp.json() == {"detail": "Welcome to the admin area, carol"}
    resp = client.get(settings.service_url + "/admin", headers=bearer(dave))
    assert resp.status_code == 403
    assert resp.json() == {"detail": "Forbidden"}
    assert resp.headers["www-authenticate"] == 'Bearer error="insufficient_scope", scope="admin"'


@pytest.mark.parametrize(
    "request_kwargs, status",
    [
        ({"json": {"username": "carol", "password": "not-the-password"}}, 401),
        ({"json": {"username": "nobody", "password": "x"}}, 401),
        ({"json": {"username": "carol"}}, 400),
        ({"json": ["carol", "x"]}, 400),
        ({"json": {"username": "carol", "password": 12}}, 400),
        ({"content": b"username=carol", "headers": {"Content-Type": "text/plain"}}, 400),
    ],
)
def test_token_api_refuses_bad_requests(demo, client, request_kwargs, status):
    settings, _ = demo
    resp = client.post(settings.central_url + "/api/token", **request_kwargs)
    assert resp.status_code == status
    assert "access_token" not in resp.json()


def test_bearer_token_from_the_api_and_its_sign_out(demo, client):
    settings, passwords = demo
    token = api_token(client, settings, "carol", passwords["carol"])
    resp = client.get(settings.service_url + "/me", headers=bearer(token))
    assert resp.status_code == 200
    assert resp.json() == {"user": "carol", "roles": ["user", "admin"]}

    resp = client.post(settings.central_url + "/logout", headers=bearer(token))
    assert resp.status_code == 200
    assert resp.json() == {"detail": "Signed out"}
    resp = client.get(settings.service_url + "/me", headers=bearer(token))
    assert resp.status_code == 401
    assert resp.json() == {"detail": "Session expired"}


def test_expired_token_gives_session_expired(short_lived, client):
    settings, passwords = short_lived
    token = api_token(client, settings, "carol", passwords["carol"])
    # Waiting longer than the lifetime is all this needs; no upper bound is assumed.
    time.sleep(settings.token_ttl + 0.5)
    resp = client.get(settings.service_url + "/me", headers=bearer(token))
    assert resp.status_code == 401
    assert resp.json() == {"detail": "Session expired"}
    resp = client.get(settings.service_url + "/me", headers={"Cookie": f"access_token={token}"})
    assert resp.json() == {"detail": "Session expired"}


@pytest.mark.parametrize(
    "client_id, client_secret",
    [(None, None), ("right", None), (None, "right"), ("right", "wrong"), ("wrong", "right"), ("right", "")],
)
def test_introspection_refuses_wrong_client_credentials(demo, client, client_id, client_secret):
    settings, passwords = demo
    token = api_token(client, settings, "carol", passwords["carol"])
    values = {"right": None, "wrong": "x" + secrets.token_hex(8), "": ""}
    headers = bearer(token)
    if client_id is not None:
        headers["X-Client-Id"] = settings.client_id if client_id == "right" else values[client_id]
    if client_secret is not None:
        headers["X-Client-Secret"] = settings.client_secret if client_secret == "right" else values[client_secret]
    resp = client.post(settings.central_url + "/introspect", headers=headers)
    assert resp.status_code == 401
    assert "active" not in resp.json()


@pytest.mark.parametrize("live", [True, False])
def test_introspection_answers(demo, client, live):
    settings, passwords = demo
    token = api_token(client, settings, "dave", passwords["dave"]) if live else secrets.token_urlsafe(32)
    resp = client.post(
        settings.central_url + "/introspect",
        headers={**bearer(token), "X-Client-Id": settings.client_id, "X-Client-Secret": settings.client_secret},
    )
    assert resp.status_code == 200
    body = resp.json()
    if live:
        assert body["active"] is True
        assert (body["user"], body["roles"]) == ("dave", ["user"])
        assert body["exp"] - body["iat"] == pytest.approx(settings.token_ttl, abs=1)
    else:
        assert body == {"active": False}


def test_registration_is_listed_with_the_routes_read_from_the_service(demo, client):
    settings, _ = demo
    listing = client.get(settings.central_url + "/api/services").json()
    # "revocation" tells how each service took the last sign-out of the other tests.
    assert [{k: v for k, v in entry.items() if k != "revocation"} for entry in listing] == [
        {"name": SERVICE_NAME, "base_url": settings.service_url, "routes": EXPECTED_ROUTES, "error": None},
        {"name": CACHED_SERVICE_NAME, "base_url": settings.cached_service_url, "routes": EXPECTED_ROUTES, "error": None},
    ]
    page = client.get(settings.central_url + "/services")
    assert page.status_code == 200
    for name in (SERVICE_NAME, CACHED_SERVICE_NAME):
        section = service_section(page.text, name)
        for route in EXPECTED_ROUTES:
            assert f"<tr><td>{route['method']}</td><td><code>{route['path']}</code></td></tr>" in section
    # The service's route list is guarded by the shared secret the central service holds.
    for base_url in (settings.service_url, settings.cached_service_url):
        assert client.get(base_url + "/__halvo__/routes").status_code == 403


def service_section(page: str, name: str) -> str:
    """The part of the central service's services page about one service."""
    sections = re.findall(r"<section class='service'>(.*?)</section>", page, re.DOTALL)
    found = [section for section in sections if section.startswith(f"<h2>{html.escape(name)}</h2>")]
    assert len(found) == 1, page
    return found[0]


def revocation_shown(page: str, name: str) -> str:
    found = re.search(r"<p class='revocation'>Revocation call at the last sign-out: <span>(.*?)</span></p>",
                      service_section(page, name))
    assert found is not None, page
    return found.group(1)


def test_a_sign_out_is_refused_at_once_by_the_service_that_cached_the_token(demo, client):
    settings, passwords = demo
    token = api_token(client, settings, "carol", passwords["carol"])
    cached_me = settings.cached_service_url + "/me"
    assert client.get(cached_me, headers=bearer(token)).json() == {"user": "carol", "roles": ["user", "admin"]}

    assert client.post(settings.central_url + "/logout", headers=bearer(token)).status_code == 200
    # The answer kept for 30 s was dropped before the sign-out answered.
    refused = client.get(cached_me, headers=bearer(token))
    assert refused.status_code == 401
    assert refused.json() == {"detail": "Session expired"}
    assert refused.headers["www-authenticate"] == 'Bearer error="invalid_token"'

    page = client.get(settings.central_url + "/services").text
    assert revocation_shown(page, CACHED_SERVICE_NAME) == "dropped 1 token from its cache"
    # add_central_auth keeps no cache and has no revocation endpoint: the guard refuses the call.
    assert revocation_shown(page, SERVICE_NAME) == "refused: HTTP 401"
    assert token not in page


class RevocationAnswers:
    """Services answering the central service's revocation call in every way
    it must put into words: each under its own path prefix of one server."""

    ANSWERS = {
        "taken": JSONResponse({"revoked": 2, "shared": False, "processes": 1}),
        "fleet": JSONResponse({"revoked": 2, "shared": True, "processes": 4}),
        "one-process": JSONResponse({"revoked": 2, "shared": True, "processes": 1}),
        "markup": JSONResponse({"revoked": "<b>2</b>", "shared": False, "processes": 1}),
        "odd-json": JSONResponse(["revoked"]),
        "not-json": Response(b"revoked", media_type="text/plain"),
        "missing": JSONResponse({"detail": "Not Found"}, status_code=404),
    }

    def __init__(self) -> None:
        self.app = FastAPI()

        @self.app.post("/{kind}/__halvo__/revoke")
        async def revoke(kind: str, request: Request):
            if kind == "silent":
                # Holds the call until the central service gives up on it (bounded here too).
                for _ in range(400):
                    if await request.is_disconnected():
                        break
                    await asyncio.sleep(0.05)
                return {"revoked": 2, "shared": False, "processes": 1}
            return self.ANSWERS[kind]


SHOWN = {
    "taken": "dropped 2 tokens from its cache",
    "fleet": "dropped 2 tokens from the caches of 4 processes (shared cache)",
    "one-process": "dropped 2 tokens from the caches of 1 process (shared cache)",
    "markup": "dropped &lt;b&gt;2&lt;/b&gt; tokens from its cache",
    "odd-json": "HTTP 200 with an answer of another shape",
    "not-json": "HTTP 200 with an answer of another shape",
    "missing": "refused: HTTP 404",
    "silent": f"no answer within {dev_central.REVOKE_TIMEOUT_SECONDS:g} s",
    "down": "unreachable (ConnectError)",
}


def test_the_services_page_shows_each_answer_to_the_revocation_call(client):
    settings = load_settings({})
    users = list(settings.users.values())
    stubs = RevocationAnswers()
    with serve(dev_central.create_app(settings)) as central, serve(stubs.app) as services:
        secret = {"X-Halvo-Service-Secret": settings.service_secret}
        for kind in SHOWN:
            base_url = f"http://127.0.0.1:{free_port()}" if kind == "down" else f"{services.base_url}/{kind}"
            registered = client.post(central.url("/register"), params={"name": kind, "base_url": base_url}, headers=secret)
            assert registered.status_code == 200
        page = client.get(central.url("/services")).text
        assert {kind: revocation_shown(page, kind) for kind in SHOWN} == dict.fromkeys(SHOWN, "none since it registered")

        tokens = [
            client.post(central.url("/api/token"), json={"username": u.name, "password": u.password}).json()["access_token"]
            for u in users[:2]
        ]
        # One sign-out with both the bearer header and another cookie: two tokens revoked at once.
        signed_out = client.post(central.url("/logout"), headers={**bearer(tokens[0]), "Cookie": f"access_token={tokens[1]}"})
        assert signed_out.status_code == 200

        page = client.get(central.url("/services")).text
        assert {kind: revocation_shown(page, kind) for kind in SHOWN} == SHOWN
        assert not any(token in page for token in tokens)
        listing = client.get(central.url("/api/services")).json()
        assert {entry["name"]: entry["revocation"] for entry in listing} == {
            kind: html.unescape(shown) for kind, shown in SHOWN.items()
        }


@pytest.mark.parametrize(
    "secret, params, status",
    [
        (None, {"name": "intruder", "base_url": "http://127.0.0.1:9/"}, 403),
        ("wrong", {"name": "intruder", "base_url": "http://127.0.0.1:9/"}, 403),
        ("right", {"name": "intruder"}, 400),
        ("right", {"name": "intruder", "base_url": "ftp://127.0.0.1/"}, 400),
        ("right", {"base_url": "http://127.0.0.1:9/"}, 400),
    ],
)
def test_registration_refusals_change_nothing(demo, client, secret, params, status):
    settings, _ = demo
    headers = {}
    if secret is not None:
        headers["X-Halvo-Service-Secret"] = settings.service_secret if secret == "right" else "x" + secrets.token_hex(8)
    resp = client.post(settings.central_url + "/register", params=params, headers=headers)
    assert resp.status_code == status
    if status == 403:
        assert resp.json() == {"detail": "Forbidden"}
    names = [s["name"] for s in client.get(settings.central_url + "/api/services").json()]
    assert names == [SERVICE_NAME, CACHED_SERVICE_NAME]


def test_demo_command_starts_its_servers_and_stops_them_on_ctrl_c(tmp_path, client):
    central_port, service_port, cached_port = free_port(), free_port(), free_port()
    # The demo's own defaults, apart from the ports.
    env = {k: v for k, v in os.environ.items() if not k.startswith("HALVO_")}
    env.update(
        HALVO_CENTRAL_PORT=str(central_port),
        HALVO_SERVICE_PORT=str(service_port),
        HALVO_CACHED_SERVICE_PORT=str(cached_port),
        PYTHONUNBUFFERED="1",
    )
    lines: queue.Queue[str] = queue.Queue()
    demo = subprocess.Popen(
        [sys.executable, str(REPO_ROOT / "devserver" / "demo.py")],
        cwd=tmp_path,  # the command works from any directory
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    threading.Thread(target=lambda: [lines.put(line) for line in demo.stdout], daemon=True).start()
    try:
        seen = []
        while not any("Press Ctrl-C" in line for line in seen):
            seen.append(lines.get(timeout=60))
        banner = "".join(seen)
        central_url, service_url, cached_url = (
            f"http://127.0.0.1:{port}" for port in (central_port, service_port, cached_port)
        )
        assert f"{service_url}/me" in banner and f"{cached_url}/" in banner and f"{central_url}/services" in banner
        assert "alice / alice-dev-password" in banner  # the development login, printed on purpose
        assert "halvo-dev-client-secret" not in banner and "halvo-dev-service-secret" not in banner
        for url in (service_url, cached_url):
            assert client.get(url + "/health").status_code == 200
            assert client.get(url + "/me").json() == {"detail": "Unauthorized"}
        registered = {entry["name"]: entry["base_url"] for entry in client.get(central_url + "/api/services").json()}
        assert registered == {SERVICE_NAME: service_url, CACHED_SERVICE_NAME: cached_url}

        demo.send_signal(signal.SIGINT)
        assert demo.wait(timeout=60) == 0
        for url in (central_url, service_url, cached_url):
            with pytest.raises(httpx.ConnectError):
                client.get(url + "/health")
    finally:
        if demo.poll() is None:
            demo.terminate()
            demo.wait(timeout=30)


def stale_token(client: httpx.Client, settings, passwords, how: str) -> str:
    """A token a browser might still hold although the central service no longer knows it."""
    if how == "never issued":  # what every old cookie is after the central service restarts
        return secrets.token_urlsafe(32)
    token = api_token(client, settings, "carol", passwords["carol"])
    assert client.post(settings.central_url + "/logout", headers=bearer(token)).status_code == 200
    return token


def cookie_dropped(response: httpx.Response) -> bool:
    set_cookie = response.headers.get("set-cookie", "").lower()
    return set_cookie.startswith('access_token=""') and "max-age=0" in set_cookie


@pytest.mark.parametrize("how", ["signed out through the API", "never issued"])
def test_a_stale_cookie_is_explained_cleared_and_replaced_by_signing_in(demo, client, how):
    settings, passwords = demo
    stale = {"Cookie": f"access_token={stale_token(client, settings, passwords, how)}"}
    return_url = settings.service_url + "/"

    # The guard refuses the cookie; the example service explains it to a browser.
    resp = client.get(return_url, headers={**stale, "Accept": BROWSER_ACCEPT})
    assert resp.status_code == 401
    assert resp.headers["content-type"].startswith("text/html")
    assert "no longer active" in resp.text
    login_link = f"{settings.central_url}/login?redirect_url={quote(return_url, safe='')}"
    assert f"id='sign-in' href='{html.escape(login_link, quote=True)}'" in resp.text
    assert client.get(return_url, headers=stale).json() == {"detail": "Session expired"}

    # The central service's home and sign-in pages tell and clear it.
    for path in ("/", "/login"):
        resp = client.get(settings.central_url + path, headers=stale)
        assert resp.status_code == 200
        assert "no longer active" in resp.text
        assert cookie_dropped(resp)

    # Signing in again replaces it.
    resp = client.post(
        settings.central_url + "/login",
        headers=stale,
        data={"username": "carol", "password": passwords["carol"], "redirect_url": return_url},
    )
    assert resp.status_code == 303
    fresh = {"Cookie": f"access_token={resp.cookies['access_token']}"}
    assert client.get(settings.service_url + "/me", headers=fresh).json()["user"] == "carol"
    resp = client.get(settings.central_url + "/", headers=fresh)
    assert "This browser's sign-in is active." in resp.text and "set-cookie" not in resp.headers


@pytest.mark.parametrize(
    "user, path, accept, status, shows",
    [
        ("carol", "/", BROWSER_ACCEPT, 200, "<h1>Hello, carol</h1>"),
        ("dave", "/admin", BROWSER_ACCEPT, 403, "<p class='error'>Forbidden</p>"),
        ("dave", "/admin", "application/json", 403, None),
        ("carol", "/me", BROWSER_ACCEPT, 200, None),
    ],
)
def test_example_service_pages_for_browsers_json_for_api_clients(demo, client, user, path, accept, status, shows):
    settings, passwords = demo
    cookie = {"Cookie": f"access_token={api_token(client, settings, user, passwords[user])}"}
    resp = client.get(settings.service_url + path, headers={**cookie, "Accept": accept})
    assert resp.status_code == status
    if shows is None:
        assert resp.headers["content-type"] == "application/json"
        return
    assert resp.headers["content-type"].startswith("text/html")
    assert shows in resp.text
    # The header: who is signed in, a sign-out posting to the central service, the services page.
    assert f"<span>Signed in as <strong id='user'>{user}</strong></span>" in resp.text
    assert f"<form method='post' action='{settings.central_url}/logout'>" in resp.text
    assert f"href='{settings.central_url}/services'" in resp.text


@pytest.mark.parametrize("accept, html_page", [(BROWSER_ACCEPT, True), ("application/json", False)])
def test_example_service_without_its_central_service(tmp_path, client, accept, html_page):
    # Nothing listens on the central service's port: every introspection fails.
    settings = load_settings({"HALVO_CENTRAL_PORT": str(free_port()), "HALVO_SERVICE_PORT": str(free_port())})
    with open(tmp_path / "service.log", "w+b") as log:
        server = start_service(settings, output=log)
        try:
            wait_until_up(server)
            resp = client.get(
                settings.service_url + "/", headers={"Accept": accept, "Cookie": "access_token=some-token"}
            )
        finally:
            stop([server])
    assert resp.status_code == 503
    if html_page:
        assert resp.headers["content-type"].startswith("text/html")
        assert "<h1>Auth service unreachable</h1>" in resp.text
    else:
        assert resp.json() == {"detail": "Auth service unreachable"}
