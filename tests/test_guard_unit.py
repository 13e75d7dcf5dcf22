"""The request guard driven directly, with substitutes bound on the module's names.

``httpx``, ``JSONResponse`` and ``RedirectResponse`` are replaced on the
middleware module (the guard looks them up at each use), so these tests see
exactly what the guard asks of them. The same behaviour over a real network is
in test_guard_e2e.py.
"""

from __future__ import annotations

import asyncio
import builtins
import json
import ssl
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path

import pytest

from conftest import FakeHttpx, make_request, run
from halvo_auth_sdk import middleware

INTROSPECT_URL = "http://central.test/introspect"
LOGIN_URL = "https://central.test/login"
UNREACHABLE = ("json", ({"detail": "Auth service unreachable"},), {"status_code": 503})
UNAUTHORIZED = ("json", ({"detail": "Unauthorized"},), {"status_code": 401})
EXPIRED = ("json", ({"detail": "Session expired"},), {"status_code": 401})


@pytest.fixture
def guard(env, installed):
    env.setenv("AUTH_INTROSPECT_URL", INTROSPECT_URL)
    env.setenv("AUTH_LOGIN_URL", LOGIN_URL)
    env.setenv("HALVO_CLIENT_ID", "client-id")
    env.setenv("HALVO_CLIENT_SECRET", "client-secret")
    return installed().central_auth


class Downstream:
    """A call_next that records its calls and returns a fixed response."""

    def __init__(self, error=None):
        self.calls = []
        self.response = object()
        self.error = error

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.response


def test_introspection_call_exactly(guard, fake_httpx):
    fake_httpx.json_data = {"active": True, "user": {"id": 7}, "roles": ["admin"], "extra": 1}
    request = make_request("/orders", headers={"authorization": "bearer TOKEN more words"})
    downstream = Downstream()

    assert run(guard(request, downstream)) is downstream.response

    # the status is read (a 401 or 403 is said once on standard error), never consulted
    assert fake_httpx.steps() == ["AsyncClient", "aenter", "post", "status_code", "json", "aexit"]
    _, args, kwargs = fake_httpx.event("AsyncClient")
    assert args == () and sorted(kwargs) == ["timeout", "verify"]
    assert kwargs["timeout"] == 3 and type(kwargs["timeout"]) is int
    if fake_httpx.ssl_contexts:  # the first introspection of the process built it here
        assert fake_httpx.ssl_contexts == [kwargs["verify"]]
    else:  # built at an earlier introspection (see test_trust_store_is_built_once_per_process)
        assert isinstance(kwargs["verify"], ssl.SSLContext)
    _, args, kwargs = fake_httpx.event("post")
    assert args == (INTROSPECT_URL,)
    assert list(kwargs) == ["headers"]  # no body, params, json or form data
    assert list(kwargs["headers"].items()) == [
        ("Authorization", "Bearer TOKEN"),
        ("X-Client-Id", "client-id"),
        ("X-Client-Secret", "client-secret"),
    ]
    assert fake_httpx.event("aexit")[1] == (None, None, None)
    assert downstream.calls == [((request,), {})]
    assert request.log == [("headers.get", ("authorization",))]
    # request.state reads scope["state"]: the answer's members, as copies of the request's own.
    assert request.scope["state"] == {"user": {"id": 7}, "roles": ["admin"]}
    assert request.scope["state"]["user"] is not fake_httpx.json_data["user"]
    assert (request.scope["user"].roles, request.scope["auth"].scopes) == (("admin",), ("admin",))


def test_trust_store_is_shared_by_every_client(guard, fake_httpx):
    for token in ("a", "b", "c"):
        run(guard(make_request(headers={"authorization": "Bearer " + token}), Downstream()))
    contexts = [event[2]["verify"] for event in fake_httpx.events if event[0] == "AsyncClient"]
    assert len(contexts) == 3
    assert contexts[0] is contexts[1] is contexts[2]
    assert len(fake_httpx.ssl_contexts) <= 1


def test_client_without_trust_store_helper_gets_the_timeout_alone(guard, fake_httpx, monkeypatch):
    # even after an earlier introspection has built the process's trust store
    run(guard(make_request(headers={"authorization": "Bearer t"}), Downstream()))
    assert "verify" in fake_httpx.event("AsyncClient")[2]
    fake = FakeHttpx(with_ssl=False)
    monkeypatch.setattr(middleware, "httpx", fake)
    run(guard(make_request(headers={"authorization": "Bearer t"}), Downstream()))
    assert fake.event("AsyncClient")[1:] == ((), {"timeout": 3})


def test_trust_store_is_built_once_per_process():
    script = textwrap.dedent(
        """
        import asyncio, json, sys
        sys.path.insert(0, sys.argv[1])
        from conftest import FakeHttpx, RecordingApp, make_request
        from halvo_auth_sdk import middleware

        fake = FakeHttpx()
        middleware.httpx = fake
        app = RecordingApp()
        middleware.add_central_auth(app)

        async def downstream(request):
            return "ok"

        for token in ("a", "b", "c"):
            asyncio.run(app.central_auth(make_request(headers={"authorization": "Bearer " + token}), downstream))
        verify = [event[2].get("verify") for event in fake.events if event[0] == "AsyncClient"]
        print(json.dumps({
            "built": len(fake.ssl_contexts),
            "all_that_context": [v is fake.ssl_contexts[0] for v in verify],
        }))
        """
    )
    tests_dir = str(Path(__file__).parent)
    result = subprocess.run([sys.executable, "-c", script, tests_dir], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"built": 1, "all_that_context": [True, True, True]}


# ------------------------------------------------------------ what is read


@pytest.mark.parametrize("path", ["/__halvo__/routes", "/health", "/docs", "/openapi.json"])
def test_passing_paths_read_nothing(guard, fake_httpx, path):
    request = make_request(path, headers={"authorization": "Bearer t"}, cookies={"access_token": "c"})
    downstream = Downstream()
    assert run(guard(request, downstream)) is downstream.response
    assert downstream.calls == [((request,), {})]
    assert request.log == [] and fake_httpx.events == []


@pytest.mark.parametrize(
    "headers, cookies, reads, outcome",
    [
        (
            {"authorization": "Bearer h"},
            {"access_token": "c"},
            [("headers.get", ("authorization",))],
            "Bearer h",
        ),
        (
            {"authorization": "Basic h"},
            {"access_token": "c"},
            [("headers.get", ("authorization",)), ("cookies.get", ("access_token",))],
            "Bearer c",
        ),
        (
            {"accept": "text/html"},
            {},
            [("headers.get", ("authorization",)), ("cookies.get", ("access_token",)), ("headers.get", ("accept", ""))],
            "redirect",
        ),
        (
            {},
            {},
            [("headers.get", ("authorization",)), ("cookies.get", ("access_token",)), ("headers.get", ("accept", ""))],
            "json",
        ),
        # text with no UTF-8 form (a lone surrogate) is an unusable value, not a failure
        (
            {"authorization": "Bearer \ud800"},
            {"access_token": "c"},
            [("headers.get", ("authorization",)), ("cookies.get", ("access_token",))],
            "Bearer c",
        ),
        (
            {"authorization": "\ud800", "accept": "text/html\udc80"},
            {"access_token": "\udc80"},
            [("headers.get", ("authorization",)), ("cookies.get", ("access_token",)), ("headers.get", ("accept", ""))],
            "redirect",
        ),
    ],
)
def test_token_search_stops_when_the_outcome_is_known(guard, fake_httpx, response_recorders, headers, cookies, reads, outcome):
    request = make_request("/orders", headers=headers, cookies=cookies)
    result = run(guard(request, Downstream()))
    assert [entry for entry in request.log if entry[0] != "state"] == reads
    if outcome.startswith("Bearer"):
        assert fake_httpx.event("post")[2]["headers"]["Authorization"] == outcome
    else:
        assert result[0] == outcome and fake_httpx.events == []


# -------------------------------------------------------- the guard's answers


@pytest.mark.parametrize(
    "url_text",
    [
        "http://svc.test/orders",
        "http://svc.test:8000/a b/c?x=1&redirect_url=https://evil.test/#frag",
        "http://svc.test/caf\u00e9?q=%41+b",
    ],
)
def test_redirect_location_is_percent_encoded(guard, response_recorders, url_text):
    request = make_request("/orders", headers={"accept": "application/xhtml+xml,text/html;q=0.9"}, url_text=url_text)
    result = run(guard(request, Downstream()))
    assert result == ("redirect", (LOGIN_URL + "?redirect_url=" + urllib.parse.quote(url_text, safe=""),), {})


def test_refusals_are_built_by_the_module_names(guard, fake_httpx, response_recorders):
    assert run(guard(make_request(headers={"accept": "application/json"}), Downstream())) == UNAUTHORIZED
    fake_httpx.json_data = {"active": False}
    assert run(guard(make_request(headers={"authorization": "Bearer t"}), Downstream())) == EXPIRED


def test_response_names_fall_back_to_builtins(guard, monkeypatch):
    monkeypatch.delattr(middleware, "JSONResponse")
    monkeypatch.setattr(builtins, "JSONResponse", lambda *a, **k: ("builtin", a, k), raising=False)
    assert run(guard(make_request(), Downstream())) == ("builtin", ({"detail": "Unauthorized"},), {"status_code": 401})


@pytest.mark.parametrize(
    "name, headers", [("JSONResponse", {}), ("RedirectResponse", {"accept": "text/html"})]
)
def test_deleted_response_name_raises_name_error(guard, monkeypatch, name, headers):
    monkeypatch.delattr(middleware, name)
    with pytest.raises(NameError) as info:
        run(guard(make_request(headers=headers), Downstream()))
    assert str(info.value) == f"name '{name}' is not defined"


# ------------------------------------------------------ the failing exchange


@pytest.mark.parametrize(
    "step, error, closed",
    [
        ("create", RuntimeError("cannot create"), False),
        ("aenter", OSError("cannot open"), False),
        ("post", ConnectionRefusedError("refused"), True),
        ("post", TimeoutError(), True),
        ("json", ValueError("Expecting value: line 1 column 1 (char 0)"), True),
        ("aexit", RuntimeError("cannot close"), True),
    ],
)
def test_failed_exchange_answers_503(guard, fake_httpx, response_recorders, capfd, step, error, closed):
    fake_httpx.fail[step] = error
    request = make_request(headers={"authorization": "Bearer t"})
    downstream = Downstream()
    assert run(guard(request, downstream)) == UNREACHABLE
    assert downstream.calls == [] and not {"state", "user", "auth"} & set(request.scope)
    exits = [event for event in fake_httpx.events if event[0] == "aexit"]
    assert len(exits) == (1 if closed else 0)
    if closed and step != "aexit":
        assert exits[0][1][1] is error  # the client is closed with the failure
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("answer", [[], [{"active": True}], "active", 3, 1.5, None, True])
def test_answer_that_is_not_an_object_answers_503(guard, fake_httpx, response_recorders, answer):
    fake_httpx.json_data = answer
    assert run(guard(make_request(headers={"authorization": "Bearer t"}), Downstream())) == UNREACHABLE


def test_missing_httpx_answers_503(guard, monkeypatch, response_recorders):
    monkeypatch.delattr(middleware, "httpx")
    assert run(guard(make_request(headers={"authorization": "Bearer t"}), Downstream())) == UNREACHABLE


@pytest.mark.parametrize(
    "error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), asyncio.CancelledError()], ids=lambda e: type(e).__name__
)
def test_non_exception_failures_leave_the_guard(guard, fake_httpx, response_recorders, error):
    fake_httpx.fail["post"] = error
    coroutine = guard(make_request(headers={"authorization": "Bearer t"}), Downstream())
    with pytest.raises(BaseException) as info:
        coroutine.send(None)  # the substitutes never suspend: one step runs the whole guard
    assert info.value is error
    (exit_event,) = [event for event in fake_httpx.events if event[0] == "aexit"]
    assert exit_event[1][1] is error


def test_cancellation_while_waiting_for_the_central_service(guard, fake_httpx, response_recorders):
    async def hang():
        await asyncio.Event().wait()

    fake_httpx.post_hook = hang

    async def main():
        task = asyncio.create_task(guard(make_request(headers={"authorization": "Bearer t"}), Downstream()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    (exit_event,) = [event for event in fake_httpx.events if event[0] == "aexit"]
    assert exit_event[1][0] is asyncio.CancelledError


@pytest.mark.parametrize("path", ["/orders", "/__halvo__/x", "/health"])
def test_downstream_failure_propagates_unchanged(guard, fake_httpx, path):
    failure = LookupError("from the application")
    with pytest.raises(LookupError) as info:
        run(guard(make_request(path, headers={"authorization": "Bearer t"}), Downstream(failure)))
    assert info.value is failure
