"""The request guard end to end: a guarded FastAPI application served by uvicorn,
a real httpx client, and a real introspection peer, all on 127.0.0.1.

One behaviour table for both ways of installing the guard: every test runs
against ``add_central_auth(app)`` and against ``CentralAuthMiddleware``; the
few answers in which they deliberately differ are spelled out where they
occur."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import urllib.parse

import httpx
import pytest
from fastapi import FastAPI, Request

from conftest import CONTRACT, NATIVE, clean_environment, install_guard
from peers import serve, wait_until
from testing.fake_central import Answer, unused_url

pytestmark = [
    pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning"),
    # the incomplete settings some cases use on purpose
    pytest.mark.filterwarnings("ignore:CentralAuthMiddleware. not set:RuntimeWarning"),
    pytest.mark.filterwarnings("ignore:add_central_auth. environment variables not set:RuntimeWarning"),
]

LOGIN_URL = "https://login.central.test/login"
ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})
JSON_HEADERS = {"content-length", "content-type", "date", "server"}
REDIRECT_HEADERS = {"content-length", "location", "date", "server"}

# Requests that reached the application's handler, in order (emptied per test).
REACHED: list = []


def build_app() -> FastAPI:
    app = FastAPI()

    def state_of(request: Request):
        REACHED.append(request.url.path)
        return {
            "user": getattr(request.state, "user", "<unset>"),
            "roles": getattr(request.state, "roles", "<unset>"),
        }

    app.add_api_route("/whoami", state_of, methods=["GET"])
    app.add_api_route("/whoami", state_of, methods=["POST"])
    app.add_api_route("/health", lambda: "healthy", methods=["GET"])
    app.add_api_route("/__halvo__", lambda: "internal root", methods=["GET"])
    app.add_api_route("/__halvo__/echo", state_of, methods=["GET"])
    app.add_api_route("/__halvo__admin", lambda: "admin", methods=["GET"])
    return app


@contextlib.contextmanager
def guarded(install, **settings):
    """Serve a freshly guarded application; ``settings`` are the environment at installation."""
    with pytest.MonkeyPatch.context() as patch:
        clean_environment(patch)
        for name, value in settings.items():
            patch.setenv(name, value)
        app = build_app()
        install_guard(app, install)
        with serve(app) as served:
            served.install = install
            yield served


@pytest.fixture(scope="module")
def service(central, install):
    with guarded(
        install,
        AUTH_INTROSPECT_URL=central.url("/introspect"),
        AUTH_LOGIN_URL=LOGIN_URL,
        HALVO_CLIENT_ID="svc-id",
        HALVO_CLIENT_SECRET="svc-secret",
        AUTH_REGISTER_URL=central.url("/register"),
    ) as served:
        yield served


@pytest.fixture(autouse=True)
def fresh_central(central):
    REACHED.clear()
    central.reset()
    central.answer(ACTIVE)
    yield
    central.release()


def introspections(central):
    return [r for r in central.requests if r.path == "/introspect"]


def assert_guard_answer(response, status, detail, install):
    assert response.status_code == status
    # no cookie, no extra header; the native middleware adds the Bearer challenge to every 401
    # and Retry-After to every 503
    extra = set()
    if install == NATIVE and status == 401:
        extra = {"www-authenticate"}
    elif install == NATIVE and status == 503:
        extra = {"retry-after"}
    assert set(response.headers) == JSON_HEADERS | extra
    if response.request.method != "HEAD":
        assert response.json() == {"detail": detail}


# ------------------------------------------------------------- path rules


@pytest.mark.parametrize(
    "path, status, body",
    [
        ("/health", 200, "healthy"),
        ("/health?next=/orders", 200, "healthy"),
        ("/docs", 200, None),
        ("/openapi.json", 200, None),
        ("/__halvo__/routes", 403, {"detail": "Forbidden"}),
    ],
)
def test_public_and_internal_paths_pass_without_token(env, service, central, client, path, status, body):
    response = client.get(service.url(path))
    assert response.status_code == status
    if body is not None:
        assert response.json() == body
    assert introspections(central) == []


@pytest.mark.parametrize(
    "path",
    [
        "/whoami",
        "/__halvo__",
        "/__halvo__/",
        "/__halvo__/echo",
        "/__halvo__/not-a-route",
        "/__halvo__/routes/",
        "/__halvo__admin",
        "/__halvo",
        "/_halvo__/x",
        "/health/",
        "/HEALTH",
        "/healthz",
        "/docs/",
        "/Docs",
        "/docs/oauth2-redirect",
        "/openapi",
        "/openapi.json/x",
        "/orders?path=/health",
    ],
)
@pytest.mark.parametrize("method", ["GET", "HEAD", "OPTIONS", "POST"])
def test_other_paths_are_guarded(service, central, client, path, method):
    response = client.request(method, service.url(path))
    assert_guard_answer(response, 401, "Unauthorized", service.install)
    assert introspections(central) == []


# ------------------------------------------------------------- no token


FULL_QUERY = "/orders?a=1&redirect_url=https%3A%2F%2Fevil.test%2F&b=%C3%A9"


@pytest.mark.parametrize(
    "accept", ["text/html", "text/html,application/xhtml+xml,*/*;q=0.8", "application/json, text/html;q=0.1"]
)
@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_html_clients_are_redirected_to_login(service, central, client, accept, method):
    response = client.request(method, service.url(FULL_QUERY), headers={"accept": accept})
    assert response.status_code == 307
    quoted = urllib.parse.quote(service.url(FULL_QUERY), safe="")
    assert response.headers["location"] == f"{LOGIN_URL}?redirect_url={quoted}"
    assert set(response.headers) == REDIRECT_HEADERS
    assert introspections(central) == []


@pytest.mark.parametrize("accept", ["TEXT/HTML", "application/json", "*/*", "text/plain, text/htm", None])
def test_other_clients_get_401(service, client, accept):
    request = client.build_request("GET", service.url("/whoami"))
    if accept is None:
        del request.headers["accept"]
    else:
        request.headers["accept"] = accept
    assert_guard_answer(client.send(request), 401, "Unauthorized", service.install)


# ------------------------------------------------------------- token rules


@pytest.mark.parametrize(
    "authorization, cookie, sent",
    [
        ("Bearer abc", None, "abc"),
        ("bearer abc", None, "abc"),
        ("BEARER abc", None, "abc"),
        ("bEaReR abc", None, "abc"),
        ("Bearer abc def ghi", None, "abc"),
        ("Bearer abc", "from-cookie", "abc"),  # a usable header wins
        ("Bearer  abc", "from-cookie", "from-cookie"),  # two blanks: empty token
        ("Bearer  abc", None, None),
        ("Bearer", "from-cookie", "from-cookie"),
        ("Basic abc", "from-cookie", "from-cookie"),
        ("Token abc", None, None),
        ("", "from-cookie", "from-cookie"),
        (None, "from-cookie", "from-cookie"),
        (None, "", None),
    ],
)
def test_token_rules(service, central, client, authorization, cookie, sent):
    headers = {"accept": "application/json"}
    if authorization is not None:
        headers["authorization"] = authorization
    if cookie is not None:
        headers["cookie"] = f"access_token={cookie}"
    response = client.get(service.url("/whoami"), headers=headers)
    if sent is None:
        assert_guard_answer(response, 401, "Unauthorized", service.install)
        assert introspections(central) == []
    else:
        assert response.status_code == 200
        (introspection,) = introspections(central)
        assert introspection.header("authorization") == "Bearer " + sent


def test_introspection_request_on_the_wire(service, central, client):
    response = client.get(service.url("/whoami?x=1"), headers={"authorization": "Bearer tok-1"})
    assert response.status_code == 200
    (received,) = introspections(central)
    assert received.method == "POST"
    assert received.target == "/introspect"  # no query parameters
    assert received.body == b"" and received.header("content-type") is None
    assert received.header("authorization") == "Bearer tok-1"
    assert received.header("x-client-id") == "svc-id"
    assert received.header("x-client-secret") == "svc-secret"
    names = received.header_names()
    assert names.index("authorization") < names.index("x-client-id") < names.index("x-client-secret")


# ------------------------------------------------------------- answers


@pytest.mark.parametrize(
    "answer, state",
    [
        ({"active": True, "user": {"id": 7, "name": "ana"}, "roles": ["admin", "x"]}, {"user": {"id": 7, "name": "ana"}, "roles": ["admin", "x"]}),
        ({"active": True, "user": "bob", "roles": None, "exp": 1}, {"user": "bob", "roles": None}),
        ({"active": True}, {"user": None, "roles": None}),
    ],
)
def test_user_and_roles_reach_the_handler(service, central, client, answer, state):
    central.answer(Answer.json(answer))
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert response.status_code == 200
    assert response.json() == state


@pytest.mark.parametrize(
    "active",
    [False, None, 0, 1, 1.5, "", "true", "false", "yes", [], [1], {}, {"a": 1}, "<missing>"],
)
def test_only_json_true_is_active(service, client, central, active):
    central.answer(Answer.json({} if active == "<missing>" else {"active": active, "user": "u", "roles": []}))
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert_guard_answer(response, 401, "Session expired", service.install)


@pytest.mark.parametrize(
    "status, answer, contract, native",
    [
        (500, {"active": True, "user": "u", "roles": []}, 200, 503),
        (401, {"active": True, "user": "u", "roles": []}, 200, 503),
        (503, {"active": False}, 401, 503),
        (203, {"active": True, "user": "u", "roles": []}, 200, 200),
    ],
)
def test_status_of_the_answer_is_consulted_by_the_native_middleware_only(service, central, client, status, answer,
                                                                         contract, native):
    # add_central_auth keeps its contract (the body decides); CentralAuthMiddleware
    # takes an answer other than 2xx for a failed exchange
    central.answer(Answer.json(answer, status=status))
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert response.status_code == (native if service.install == NATIVE else contract)


@pytest.mark.parametrize(
    "answer",
    [
        Answer.text("<html><body>login</body></html>", content_type="text/html"),
        Answer(body=b""),
        Answer(body=b"{not json"),
        Answer(body=b"[1, 2]"),  # JSON but not an object
        Answer(body=b"null"),
        Answer(body=b'"active"'),
        Answer(body=b"3"),
        Answer.json({"active": True, "user": "u"}, reset=True),  # connection reset mid-answer
    ],
    ids=["html", "empty", "broken", "array", "null", "string", "number", "reset"],
)
def test_failed_exchange_answers_503(service, central, client, capsys, answer):
    capsys.readouterr()
    central.answer(answer)
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert_guard_answer(response, 503, "Auth service unreachable", service.install)
    assert len(introspections(central)) == 1
    assert capsys.readouterr().out == ""


def test_slow_central_service_answers_503(service, central, client):
    central.answer(Answer.json({"active": True}, delay=3.5))
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert_guard_answer(response, 503, "Auth service unreachable", service.install)


@pytest.mark.parametrize(
    "settings",
    [
        {"AUTH_INTROSPECT_URL": "<unused>", "HALVO_CLIENT_ID": "id", "HALVO_CLIENT_SECRET": "s"},  # nobody listening
        {"HALVO_CLIENT_ID": "id", "HALVO_CLIENT_SECRET": "s"},  # URL unset
        {"AUTH_INTROSPECT_URL": "<central>"},  # client identifier and secret unset
        {"AUTH_INTROSPECT_URL": "not a url", "HALVO_CLIENT_ID": "id", "HALVO_CLIENT_SECRET": "s"},
    ],
    ids=["not-listening", "url-unset", "credentials-unset", "malformed-url"],
)
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")  # the refused start-up
def test_unusable_configuration_answers_503(central, client, install, settings):
    replace = {"<unused>": unused_url("/introspect"), "<central>": central.url("/introspect")}
    settings = {name: replace.get(value, value) for name, value in settings.items()}
    if install == NATIVE and settings.get("AUTH_INTROSPECT_URL") == "not a url":
        # refused when the middleware is built: the application does not start
        with pytest.raises(RuntimeError, match="uvicorn did not start"):
            with guarded(install, **settings):
                pass
        return
    with guarded(install, **settings) as served:
        response = client.get(served.url("/whoami"), headers={"authorization": "Bearer t"})
    assert_guard_answer(response, 503, "Auth service unreachable", install)
    assert introspections(central) == []


def test_login_url_unset(central, client, install):
    with guarded(install) as served:
        response = client.get(served.url("/orders"), headers={"accept": "text/html"})
    if install == CONTRACT:
        assert response.status_code == 307
        assert response.headers["location"] == "None?redirect_url=" + urllib.parse.quote(served.url("/orders"), safe="")
    else:
        # "None?redirect_url=..." would lead back into the service: browsers get the 401
        assert_guard_answer(response, 401, "Unauthorized", install)


def test_internal_endpoint_is_reachable_through_the_guard(env, service, central, client):
    env.setenv("HALVO_SERVICE_SECRET", "shared")
    response = client.get(service.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": "shared"})
    assert response.status_code == 200
    assert {"path": "/whoami", "method": "POST"} in response.json()
    assert introspections(central) == []


def test_downstream_errors_are_the_framework_s(service, central, client):
    central.answer(Answer.json({"active": True}))
    # the application itself answers: 404 for an unknown route, 405 for a wrong method
    assert client.get(service.url("/nope"), headers={"authorization": "Bearer t"}).status_code == 404
    assert client.delete(service.url("/whoami"), headers={"authorization": "Bearer t"}).status_code == 405


# ------------------------------------------------------------- concurrency


def test_concurrent_requests_keep_their_own_identity(service, central):
    central.answer(lambda received: Answer.json({"active": True, "user": received.header("authorization")[7:], "roles": []}))

    async def main():
        async with httpx.AsyncClient(timeout=20, trust_env=False) as client:
            responses = await asyncio.gather(
                *(client.get(service.url("/whoami"), headers={"authorization": f"Bearer user-{i}"}) for i in range(20))
            )
        return [r.json()["user"] for r in responses]

    assert asyncio.run(main()) == [f"user-{i}" for i in range(20)]


def test_client_leaving_while_the_guard_waits(service, central, client, caplog):
    central.answer(Answer.json({"active": True}, delay=10))
    with httpx.Client(timeout=0.3, trust_env=False) as impatient:
        with pytest.raises(httpx.ReadTimeout):
            impatient.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert wait_until(lambda: len(introspections(central)) == 1)
    central.release()  # the central service answers after the client left
    if service.install == CONTRACT:
        # the guard's own client is closed: the peer sees its connection go away
        assert wait_until(lambda: central.open_connections == 0)
    else:
        # the exchange completes and the request goes on; its connection
        # stays in the pool for the next exchange
        assert wait_until(lambda: REACHED == ["/whoami"])
    central.reset()
    central.answer(ACTIVE)
    response = client.get(service.url("/whoami"), headers={"authorization": "Bearer t"})
    assert response.json() == {"user": "ana", "roles": ["reader"]}
    assert service.thread.is_alive()
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
