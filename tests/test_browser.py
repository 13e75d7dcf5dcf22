"""A real browser signs in through the central service's form, uses the service and signs out;
a developer authorises the service's Swagger UI with a token and calls a guarded operation.

Headless Chromium from Debian's package, driven by Playwright for Python.
Screenshots go to artifacts/ (not committed).
"""

from __future__ import annotations

import mimetypes
import shutil
import subprocess
import sys
from pathlib import Path

import httpx
import pytest
import swagger_ui
from playwright.sync_api import Route, sync_playwright

REPO_ROOT = Path(__file__).resolve().parent.parent
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from devserver.launch import demo_servers  # noqa: E402

ARTIFACTS = REPO_ROOT / "artifacts"
INSTALL_SCRIPT = REPO_ROOT / "devserver" / "install_browser.sh"
CHROMIUM_ARGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    # Without these Chromium stalls on outbound connections that this machine refuses.
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]


def find_chromium() -> str | None:
    # The real binary rather than Debian's /usr/bin/chromium wrapper script.
    if Path("/usr/lib/chromium/chromium").is_file():
        return "/usr/lib/chromium/chromium"
    return shutil.which("chromium")


@pytest.fixture(scope="module")
def chromium_path() -> str:
    path = find_chromium()
    if path is None:
        if shutil.which("apt-get") is None:
            pytest.skip("Debian's chromium is not installed and apt-get is not available to install it")
        subprocess.run(["sh", str(INSTALL_SCRIPT)], check=True)
        path = find_chromium()
    assert path is not None, f"chromium is still missing after {INSTALL_SCRIPT.name}"
    return path


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    with demo_servers(tmp_path_factory.mktemp("browser"), token_ttl=600) as started:
        yield started


def test_browser_signs_in_through_the_form(chromium_path, servers, tmp_path):
    settings, passwords = servers
    ARTIFACTS.mkdir(exist_ok=True)
    with sync_playwright() as playwright:
        context = playwright.chromium.launch_persistent_context(
            str(tmp_path / "profile"),  # a fresh user-data directory
            executable_path=chromium_path,
            headless=True,
            args=CHROMIUM_ARGS,
        )
        try:
            page = context.new_page()
            page.set_default_timeout(60_000)

            # The protected page sends the browser to the central login form.
            page.goto(settings.service_url + "/")
            assert page.url.startswith(settings.central_url + "/login?redirect_url=")
            page.screenshot(path=str(ARTIFACTS / "browser-login.png"))

            page.fill("input[name=username]", "carol")
            page.fill("input[name=password]", passwords["carol"])
            with page.expect_navigation(url=settings.service_url + "/"):
                page.click("button[type=submit]")

            assert page.inner_text("#user") == "carol"
            assert page.inner_text("#roles") == "user, admin"
            assert page.is_visible("#sign-out") and page.is_visible("#services")
            page.screenshot(path=str(ARTIFACTS / "browser-signed-in.png"))

            # The central service's pages see the same sign-in and the registered service.
            page.goto(settings.central_url + "/services")
            assert "example-service" in page.inner_text("h2")
            page.screenshot(path=str(ARTIFACTS / "browser-services.png"))

            cookies = {c["name"]: c for c in context.cookies()}
            assert cookies["access_token"]["httpOnly"] is True
            assert cookies["access_token"]["sameSite"] == "Lax"

            # Signing out from the service's own page ends the sign-in everywhere.
            page.goto(settings.service_url + "/")
            with page.expect_navigation(url=settings.central_url + "/login"):
                page.click("#sign-out")
            page.screenshot(path=str(ARTIFACTS / "browser-signed-out.png"))
            assert "access_token" not in {c["name"] for c in context.cookies()}
            page.goto(settings.service_url + "/")
            assert page.url.startswith(settings.central_url + "/login?redirect_url=")

            # A user without the role sees a page, not a JSON answer.
            page.fill("input[name=username]", "dave")
            page.fill("input[name=password]", passwords["dave"])
            with page.expect_navigation(url=settings.service_url + "/"):
                page.click("button[type=submit]")
            page.goto(settings.service_url + "/admin")
            assert page.inner_text("h1") == "Not allowed"
            assert page.inner_text("#user") == "dave"
            page.screenshot(path=str(ARTIFACTS / "browser-forbidden.png"))
        finally:
            context.close()


def test_browser_with_a_stale_cookie_signs_in_again(chromium_path, servers, tmp_path):
    settings, passwords = servers
    ARTIFACTS.mkdir(exist_ok=True)
    with sync_playwright() as playwright:
        context = playwright.chromium.launch_persistent_context(
            str(tmp_path / "profile"), executable_path=chromium_path, headless=True, args=CHROMIUM_ARGS
        )
        try:
            # What a browser keeps after the central service restarts: a cookie it no longer knows.
            context.add_cookies(
                [{"name": "access_token", "value": "left-from-before-a-restart", "url": settings.central_url}]
            )
            page = context.new_page()
            page.set_default_timeout(60_000)
            page.goto(settings.service_url + "/")
            assert page.inner_text("h1") == "Session expired"
            page.screenshot(path=str(ARTIFACTS / "browser-session-expired.png"))

            page.click("#sign-in")
            assert "no longer active" in page.inner_text("#session-status")
            page.fill("input[name=username]", "dave")
            page.fill("input[name=password]", passwords["dave"])
            with page.expect_navigation(url=settings.service_url + "/"):
                page.click("button[type=submit]")
            assert page.inner_text("#user") == "dave"
            assert context.cookies()[0]["value"] != "left-from-before-a-restart"
        finally:
            context.close()


# The service's /docs page loads Swagger UI from a public CDN, which this
# machine cannot reach: the browser gets the same files from the
# swagger-ui-py package instead.
SWAGGER_FILES = Path(swagger_ui.__file__).parent / "static"
SWAGGER_CDN = "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/"


def serve_swagger_ui(route: Route) -> None:
    name = route.request.url.removeprefix(SWAGGER_CDN).split("?")[0]
    local = SWAGGER_FILES / name
    if "/" in name or not local.is_file():
        route.abort()
        return
    route.fulfill(body=local.read_bytes(), content_type=mimetypes.guess_type(name)[0] or "application/javascript")


def test_swagger_ui_authorize_sends_the_token(chromium_path, servers, tmp_path):
    settings, passwords = servers
    ARTIFACTS.mkdir(exist_ok=True)
    with httpx.Client(timeout=10, trust_env=False) as client:
        token = client.post(
            settings.central_url + "/api/token", json={"username": "carol", "password": passwords["carol"]}
        ).json()["access_token"]
    with sync_playwright() as playwright:
        context = playwright.chromium.launch_persistent_context(
            str(tmp_path / "profile"), executable_path=chromium_path, headless=True, args=CHROMIUM_ARGS
        )
        try:
            context.route(SWAGGER_CDN + "**", serve_swagger_ui)
            context.route("https://fastapi.tiangolo.com/**", lambda route: route.abort())  # the favicon
            page = context.new_page()
            page.set_default_timeout(60_000)
            page.goto(settings.service_url + "/docs")  # public: no sign-in

            page.click("button.authorize")
            page.fill(".modal-ux input[type=text]", token)
            page.click(".modal-ux button.authorize")
            page.click(".modal-ux button.btn-done")
            page.screenshot(path=str(ARTIFACTS / "swagger-authorized.png"))

            operation = page.locator("#operations-default-me_me_get")
            operation.locator(".opblock-summary").click()
            operation.locator("button.try-out__btn").click()
            operation.locator("button.execute").click()
            answered = operation.locator(".live-responses-table tbody tr.response").first
            answered.wait_for()
            assert answered.locator(".response-col_status").inner_text().split()[0] == "200"
            assert '"carol"' in answered.locator(".microlight").first.inner_text()
            page.screenshot(path=str(ARTIFACTS / "swagger-guarded-call.png"))
        finally:
            context.close()
