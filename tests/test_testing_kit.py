"""``halvo_auth_sdk.testing``: the fake central service users test their
services against, and its opt-in pytest fixture. Real HTTP on 127.0.0.1."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import httpx
import pytest

from halvo_auth_sdk.asgi import CentralAuthMiddleware
from halvo_auth_sdk.testing import FakeCentral

EIGHT_VARIABLES = {
    "AUTH_INTROSPECT_URL", "AUTH_LOGIN_URL", "HALVO_CLIENT_ID", "HALVO_CLIENT_SECRET",
    "SERVICE_NAME", "SERVICE_BASE_URL", "AUTH_REGISTER_URL", "HALVO_SERVICE_SECRET",
}


@pytest.fixture
def central():
    with FakeCentral() as started:
        yield started


@pytest.fixture
def client():
    with httpx.Client(timeout=10.0, trust_env=False) as c:
        yield c


def introspect(client: httpx.Client, central: FakeCentral, token: str, **headers: str) -> httpx.Response:
    sent = {"Authorization": f"Bearer {token}", "X-Client-Id": central.client_id,
            "X-Client-Secret": central.client_secret, **headers}
    return client.post(central.url + "/introspect", headers=sent)


def test_a_users_token_is_active_with_its_roles_and_claims_until_revoked(central, client):
    token = central.add_user("ada", roles=("clerk", "admin"), scope="orders:read", exp=4_000_000_000)
    other = central.add_user("bob")
    answer = introspect(client, central, token).json()
    assert answer["active"] is True
    assert (answer["user"], answer["roles"], answer["scope"], answer["exp"]) == (
        "ada", ["clerk", "admin"], "orders:read", 4_000_000_000,
    )
    assert isinstance(answer["iat"], int)
    central.revoke(token)
    assert introspect(client, central, token).json() == {"active": False}
    assert introspect(client, central, other).json()["user"] == "bob"
    assert introspect(client, central, "never-issued").json() == {"active": False}


def test_claims_may_replace_the_user_with_an_object(central, client):
    token = central.add_user("ada", user={"sub": "u-1", "name": "Ada"})
    assert introspect(client, central, token).json()["user"] == {"sub": "u-1", "name": "Ada"}


@pytest.mark.parametrize("header", ["X-Client-Id", "X-Client-Secret"])
def test_introspection_needs_the_client_credentials(central, client, header):
    token = central.add_user("ada")
    refused = introspect(client, central, token, **{header: "wrong"})
    assert refused.status_code == 401 and "active" not in refused.json()


@pytest.mark.parametrize(
    "query, secret, status",
    [
        ({"name": "orders", "base_url": "http://127.0.0.1:9/"}, True, 200),
        ({"name": "orders", "base_url": "http://127.0.0.1:9/"}, False, 403),
        ({"name": "orders"}, True, 400),
        ({"name": "", "base_url": "http://127.0.0.1:9"}, True, 400),
    ],
)
def test_registration_answers_as_a_central_service_does(central, client, query, secret, status):
    headers = {"X-Halvo-Service-Secret": central.service_secret if secret else "wrong"}
    answer = client.post(central.url + "/register", params=query, headers=headers)
    assert answer.status_code == status
    if status == 200:
        assert answer.json() == {"registered": "orders", "base_url": "http://127.0.0.1:9"}
    assert [(r.method, r.path, r.query) for r in central.requests] == [("POST", "/register", list(query.items()))]


def test_the_login_page_is_there_for_browsers(central, client):
    page = client.get(central.url + "/login", params={"redirect_url": "http://testserver/"})
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")


def test_environ_and_options_point_at_it(central):
    environ, options = central.environ(), central.options()
    assert set(environ) == EIGHT_VARIABLES
    assert environ["AUTH_INTROSPECT_URL"] == options["introspect_url"] == central.url + "/introspect"
    assert environ["AUTH_REGISTER_URL"] == options["register_url"] == central.url + "/register"
    assert environ["AUTH_LOGIN_URL"] == options["login_url"] == central.url + "/login"
    assert central.url.startswith("http://127.0.0.1:")
    CentralAuthMiddleware(lambda scope, receive, send: None, **options)  # every option accepted


def test_it_must_be_started_to_have_an_address():
    with pytest.raises(RuntimeError, match="with FakeCentral"):
        FakeCentral().url


PLUGIN_USER = textwrap.dedent(
    """
    import httpx

    {plugins}

    def test_the_fixture_is_a_started_central(halvo_central):
        token = halvo_central.add_user("ada", roles=["admin"])
        env = halvo_central.environ()
        answer = httpx.post(
            env["AUTH_INTROSPECT_URL"],
            headers={{"Authorization": "Bearer " + token, "X-Client-Id": env["HALVO_CLIENT_ID"],
                     "X-Client-Secret": env["HALVO_CLIENT_SECRET"]}},
            trust_env=False,
        ).json()
        assert answer["roles"] == ["admin"]
    """
)


@pytest.mark.parametrize("enabled", [True, False])
def test_the_pytest_fixture_exists_only_when_the_project_asks_for_it(tmp_path, enabled):
    plugins = 'pytest_plugins = ["halvo_auth_sdk.testing"]' if enabled else ""
    (tmp_path / "test_user.py").write_text(PLUGIN_USER.format(plugins=plugins), encoding="utf-8")
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTEST_ADDOPTS")}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_user.py"],
        cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120,
    )
    if enabled:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode != 0 and "fixture 'halvo_central' not found" in result.stdout
