"""CentralAuthMiddleware when the central service misbehaves, on real servers.

Every case runs against the fake central service on 127.0.0.1 (answering
401, 500, nothing at all, refusing connections, going down and coming back)
and, where a request crosses the guard, a service under uvicorn. The engine
cases drive ``_introspect.Engine`` on a loop of their own against the same
peer. Nothing is timed: where the guard must act later (a cool-down, a
retried registration), the test polls with a bound.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import math
import time

import httpx
import pytest
from fastapi import FastAPI, Request

from halvo_auth_sdk._introspect import Engine, IntrospectionError
from halvo_auth_sdk.asgi import CentralAuthMiddleware
from peers import LOGIN_URL, guard_options, serve, wait_until
from testing.fake_central import Answer, FakeCentral

CLIENT_SECRET = "client-secret-5e2"
SERVICE_SECRET = "service-secret-77a"
ACTIVE = {"active": True, "user": "ana", "roles": ["reader"]}
STUCK = Answer(never=True)  # reads each request and never answers


def build_app() -> FastAPI:
    app = FastAPI()

    @app.get("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user, "roles": request.state.roles}

    @app.get("/health")
    def health():
        return {"ok": True}

    return app


def options_for(central: FakeCentral, **overrides) -> dict:
    options = guard_options(central, client_secret=CLIENT_SECRET, service_secret=SERVICE_SECRET, register=False)
    return options | overrides


@contextlib.contextmanager
def guarded(central: FakeCentral, **overrides):
    """A service guarded by a middleware the test can look at."""
    middleware = CentralAuthMiddleware(build_app(), **options_for(central, **overrides))
    with serve(middleware) as served:
        yield served, middleware


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.up()
    central.reset()
    central.answer(Answer.json(ACTIVE))
    yield
    central.release()
    central.up()


@pytest.fixture
def client():
    with httpx.Client(timeout=20, trust_env=False, follow_redirects=False) as c:
        yield c


def bearer(token: str) -> dict:
    return {"authorization": f"Bearer {token}", "accept": "application/json"}


def introspections(central: FakeCentral) -> list:
    return [r for r in central.requests if r.path == "/introspect"]


def registrations(central: FakeCentral) -> list:
    return [r for r in central.requests if r.path == "/register"]


def guard_records(caplog, level=logging.DEBUG) -> list[logging.LogRecord]:
    return [r for r in caplog.records if r.name == "halvo_auth_sdk" and r.levelno >= level]


def assert_unavailable(response: httpx.Response, *, at_most: float | None = None) -> int:
    """A 503 of the guard: its body, and a Retry-After in whole seconds."""
    assert response.status_code == 503, response.text
    assert response.json() == {"detail": "Auth service unreachable"}
    retry_after = int(response.headers["retry-after"])
    assert retry_after >= 1
    if at_most is not None:
        assert retry_after <= math.ceil(at_most)
    return retry_after


def assert_no_secret_in(records) -> None:
    for record in records:
        message = record.getMessage()
        assert CLIENT_SECRET not in message and SERVICE_SECRET not in message, message


# ------------------------------------------------------------- the answer's status


@pytest.mark.parametrize("status", [401, 403])
def test_refused_client_credentials_answer_503_and_are_logged_once_at_error(central, client, caplog, status):
    caplog.set_level(logging.DEBUG, logger="halvo_auth_sdk")
    central.answer(Answer.json(ACTIVE, status=status), path="/introspect")
    with guarded(central) as (served, middleware):
        for i in range(4):
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer(f"refused-{i}")))
        state = middleware.engine.state()
    # the central service is up: every request reached it, and the breaker stays closed
    assert len(introspections(central)) == 4
    assert state["breaker"] == "closed" and state["last_failure"] == "credentials_refused"
    errors = guard_records(caplog, logging.ERROR)
    assert len(errors) == 1, [r.getMessage() for r in errors]
    message = errors[0].getMessage()
    assert f"HTTP {status}" in message and "client credentials" in message, message
    assert_no_secret_in(guard_records(caplog))


@pytest.mark.parametrize("status", [400, 404, 429, 500, 502, 503])
def test_any_other_non_2xx_answer_is_a_failed_exchange(central, client, status):
    # an active session in the body of an error answer never admits
    central.answer(Answer.json(ACTIVE, status=status), path="/introspect")
    with guarded(central) as (served, _):
        assert_unavailable(client.get(served.url("/whoami"), headers=bearer("t")))
    assert len(introspections(central)) == 1


@pytest.mark.parametrize("status", [200, 201, 203])
def test_a_2xx_answer_is_judged_by_its_body(central, client, status):
    central.answer(Answer.json(ACTIVE, status=status), path="/introspect")
    with guarded(central) as (served, _):
        response = client.get(served.url("/whoami"), headers=bearer("t"))
    assert response.json() == {"user": "ana", "roles": ["reader"]}


# The line is said once per process, so the check runs in a process of its
# own: another test of this run may already have had it said.
REFUSED_ONCE_SCRIPT = """
import sys
from fastapi import FastAPI, Request
from fastapi.testclient import TestClient
from halvo_auth_sdk.middleware import add_central_auth

app = FastAPI()


@app.get("/whoami")
def whoami(request: Request):
    return {"user": request.state.user}


add_central_auth(app)
statuses = []
with TestClient(app) as client:
    for i in range(int(sys.argv[1])):
        statuses.append(client.get("/whoami", headers={"Authorization": f"Bearer t{i}"}).status_code)
        print("asked", flush=True)
        sys.stdin.readline()  # the parent sets the central service's next answer meanwhile
print(statuses)
"""


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_add_central_auth_keeps_its_contract_but_says_once_that_credentials_are_refused(env, central):
    import os
    import subprocess
    import sys

    environ = {
        **os.environ,
        "AUTH_INTROSPECT_URL": central.url("/introspect"),
        "AUTH_LOGIN_URL": LOGIN_URL,
        "HALVO_CLIENT_ID": "svc-id",
        "HALVO_CLIENT_SECRET": CLIENT_SECRET,
        "HALVO_REGISTER": "off",
    }
    central.answer(Answer.json(ACTIVE, status=401), path="/introspect")
    answers = [401, 401, 401, 403]
    with subprocess.Popen(
        [sys.executable, "-c", REFUSED_ONCE_SCRIPT, str(len(answers))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environ,
    ) as child:
        try:
            for status in answers[1:]:
                # the start-up prints its progress first
                while (line := child.stdout.readline()) not in ("asked\n", ""):
                    pass
                assert line == "asked\n", child.communicate(timeout=60)
                central.answer(Answer.json(ACTIVE, status=status), path="/introspect")
                child.stdin.write("\n")
                child.stdin.flush()
            out, err = child.communicate("\n", timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
    # the status is not consulted: the body decides
    assert out.strip().splitlines()[-1] == "[200, 200, 200, 200]", (out, err)
    refused = [line for line in err.splitlines() if "client credentials" in line]
    assert len(refused) == 1, err
    assert "401" in refused[0] and CLIENT_SECRET not in refused[0]


# ------------------------------------------------------------- the breaker


def fail_with(central: FakeCentral, kind: str) -> None:
    if kind == "server-error":
        central.answer(Answer.json(ACTIVE, status=500), path="/introspect")
    elif kind == "no-answer":
        central.answer(STUCK, path="/introspect")
    elif kind == "closes-without-answer":
        central.answer(Answer(silent=True), path="/introspect")
    else:
        assert kind == "refuses-connections"
        central.down()


def recover(central: FakeCentral) -> None:
    central.up()
    central.answer(Answer.json(ACTIVE), path="/introspect")
    central.release()


FAILURES = ["server-error", "no-answer", "closes-without-answer", "refuses-connections"]


@pytest.mark.parametrize("kind", FAILURES)
def test_breaker_opens_after_consecutive_failures_answers_at_once_and_closes_after_recovery(central, client, kind):
    with guarded(central, timeout=0.5, breaker_threshold=3, breaker_cooldown=3.0) as (served, middleware):
        engine = middleware.engine
        assert client.get(served.url("/whoami"), headers=bearer("before")).status_code == 200
        fail_with(central, kind)
        for i in range(3):
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer(f"failing-{i}")))
        state = engine.state()
        assert state["breaker"] == "open" and state["consecutive_failures"] >= 3
        sent = engine.stats()["introspections"]

        # open: answered at once, nothing sent to the central service
        for i in range(5):
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer(f"open-{i}")), at_most=3.0)
        assert engine.stats()["introspections"] == sent
        assert engine.stats()["rejected"] >= 5

        # after the cool-down one exchange probes; the recovered service closes the breaker
        recover(central)
        assert wait_until(
            lambda: client.get(served.url("/whoami"), headers=bearer("after")).status_code == 200, timeout=30,
            interval=0.1,
        )
        state = engine.state()
        assert state["breaker"] == "closed" and state["consecutive_failures"] == 0
        assert client.get(served.url("/whoami"), headers=bearer("later")).status_code == 200


def test_open_paths_and_cached_tokens_keep_answering_while_the_central_service_is_down(central, client):
    with guarded(central, cache_ttl=600, breaker_threshold=2) as (served, middleware):
        assert client.get(served.url("/whoami"), headers=bearer("cached")).status_code == 200
        central.down()
        for i in range(2):
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer(f"new-{i}")))
        assert middleware.engine.state()["breaker"] == "open"
        for _ in range(3):
            assert client.get(served.url("/health")).json() == {"ok": True}
            cached = client.get(served.url("/whoami"), headers=bearer("cached"))
            assert cached.json() == {"user": "ana", "roles": ["reader"]}
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer("uncached")))


def test_the_breaker_can_be_turned_off(central, client):
    central.answer(Answer.json(ACTIVE, status=500), path="/introspect")
    with guarded(central, breaker_threshold=0) as (served, middleware):
        for i in range(8):
            assert_unavailable(client.get(served.url("/whoami"), headers=bearer(f"t{i}")))
        assert middleware.engine.state()["breaker"] == "closed"
    assert len(introspections(central)) == 8


def test_breaker_transitions_are_logged_once_each(central, client, caplog):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    with guarded(central, breaker_threshold=2, breaker_cooldown=0.5) as (served, _):
        fail_with(central, "server-error")
        for i in range(6):
            client.get(served.url("/whoami"), headers=bearer(f"t{i}"))
        recover(central)
        assert wait_until(
            lambda: client.get(served.url("/whoami"), headers=bearer("back")).status_code == 200, timeout=30,
            interval=0.1,
        )
    messages = [r.getMessage() for r in guard_records(caplog, logging.INFO)]
    opened = [m for m in messages if "stop sending" in m]
    closed = [m for m in messages if "answers again" in m]
    assert len(opened) == 1 and len(closed) == 1, messages
    assert "HTTP 500" in opened[0], opened


# ------------------------------------------------------------- a stuck central service


@pytest.mark.parametrize("breaker_threshold", [0, 5], ids=["breaker-off", "breaker-on"])
def test_a_stuck_central_service_never_gets_more_connections_than_slots(central, breaker_threshold):
    central.answer(STUCK, path="/introspect")
    slots = 4

    async def flood(url: str) -> list[httpx.Response]:
        async with httpx.AsyncClient(timeout=30, trust_env=False) as c:
            return await asyncio.gather(*(c.get(url, headers=bearer(f"flood-{i}")) for i in range(40)))

    # The deadline is long enough for all 40 requests to arrive (and queue)
    # before the first exchanges run out of time, even on a busy machine.
    with guarded(central, timeout=2.0, max_introspections=slots, breaker_threshold=breaker_threshold) as (served, _):
        responses = asyncio.run(flood(served.url("/whoami")))
        stats = central.stats()
    for response in responses:
        assert_unavailable(response)
    assert stats["connections_opened"] <= slots, stats
    assert stats["peak_connections"] <= slots, stats


# ------------------------------------------------------------- stale answers, remembered refusals


def test_stale_answers_are_served_while_the_central_service_fails(central, client, caplog):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    session = {**ACTIVE, "exp": int(time.time()) + 3600}
    central.answer(Answer.json(session), path="/introspect")
    with guarded(central, cache_ttl=0.2, stale_if_error=600) as (served, middleware):
        assert client.get(served.url("/whoami"), headers=bearer("stale")).status_code == 200
        assert wait_until(lambda: middleware.engine.cached("stale") is None, timeout=10)
        central.answer(Answer.json(ACTIVE, status=500), path="/introspect")
        for _ in range(3):
            response = client.get(served.url("/whoami"), headers=bearer("stale"))
            assert response.json() == {"user": "ana", "roles": ["reader"]}
        assert_unavailable(client.get(served.url("/whoami"), headers=bearer("never-seen")))
        served_stale = middleware.engine.stats()["stale_served"]
    assert served_stale == 3
    warnings = [r.getMessage() for r in guard_records(caplog, logging.WARNING) if "expired answer" in r.getMessage()]
    assert len(warnings) == 1, warnings


@pytest.mark.parametrize("stale_if_error", [0, 600], ids=["off", "past-exp"])
def test_stale_answers_are_never_served_past_the_token_s_exp_or_when_off(central, client, stale_if_error):
    expires = int(time.time()) + 2
    central.answer(Answer.json({**ACTIVE, "exp": expires}), path="/introspect")
    with guarded(central, cache_ttl=0.2, stale_if_error=stale_if_error) as (served_app, _):
        assert client.get(served_app.url("/whoami"), headers=bearer("short")).status_code == 200
        assert wait_until(lambda: time.time() > expires + 0.1, timeout=10)
        central.answer(Answer.json(ACTIVE, status=500), path="/introspect")
        assert_unavailable(client.get(served_app.url("/whoami"), headers=bearer("short")))


@pytest.mark.parametrize("negative_ttl, expected", [(0, 4), (30, 1)], ids=["off", "on"])
def test_negative_ttl_remembers_inactive_answers_per_token(central, client, negative_ttl, expected):
    central.answer(Answer.json({"active": False}), path="/introspect")
    with guarded(central, negative_ttl=negative_ttl) as (served, _):
        for _ in range(4):
            response = client.get(served.url("/whoami"), headers=bearer("revoked"))
            assert (response.status_code, response.json()) == (401, {"detail": "Session expired"})
        central.answer(Answer.json(ACTIVE), path="/introspect")
        # another token is asked about, remembered refusals or not
        assert client.get(served.url("/whoami"), headers=bearer("other")).status_code == 200
    assert len(introspections(central)) == expected + 1


# ------------------------------------------------------------- registration


def test_registration_is_retried_in_the_background_until_the_central_service_is_back(central, client, caplog):
    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    central.down()
    middleware = CentralAuthMiddleware(build_app(), **options_for(central, register=True, timeout=1.0))
    assert middleware.registration["state"] == "pending"
    with serve(middleware) as served:
        # start-up completed although the registration failed
        assert client.get(served.url("/health")).status_code == 200
        state = middleware.registration
        assert state["state"] == "retrying", state
        assert state["retrying_since"] is not None and state["registered_at"] is None
        assert "ConnectError" in state["last_error"]
        central.up()
        assert wait_until(lambda: middleware.registration["state"] == "registered", timeout=60, interval=0.1)
        state = middleware.registration
    assert state["registered_at"] is not None and state["retrying_since"] is None and state["attempts"] >= 2
    (registration,) = registrations(central)
    assert registration.query == [("name", "orders"), ("base_url", "http://orders.internal")]
    assert registration.header("x-halvo-service-secret") == SERVICE_SECRET
    assert_no_secret_in(guard_records(caplog))


def test_a_refused_registration_is_retried_with_the_refusal_as_its_last_error(central, client):
    answers = iter([Answer.text("busy", status=503), Answer.text("busy", status=503)])
    central.answer(lambda received: next(answers, Answer.text("ok")), path="/register")
    middleware = CentralAuthMiddleware(build_app(), **options_for(central, register=True))
    with serve(middleware):
        assert wait_until(lambda: middleware.registration["state"] == "registered", timeout=60, interval=0.1)
        state = middleware.registration
    assert state["attempts"] == 3
    assert len(registrations(central)) == 3
    assert "HTTP 503" in state["last_error"]


def test_register_interval_sends_the_registration_again(central):
    middleware = CentralAuthMiddleware(build_app(), **options_for(central, register=True, register_interval=1))
    with serve(middleware):
        assert wait_until(lambda: len(registrations(central)) >= 3, timeout=60, interval=0.1)
        assert middleware.registration["state"] == "registered"


@pytest.mark.parametrize("register_interval", [None, 1], ids=["retrying", "interval"])
def test_shut_down_stops_the_retries_and_leaves_no_task(central, register_interval):
    """Driven by hand, so the loop's tasks are seen right after the shut-down."""
    central.down()
    middleware = CentralAuthMiddleware(
        build_app(), **options_for(central, register=True, timeout=0.5, register_interval=register_interval)
    )

    async def main():
        inbox: asyncio.Queue = asyncio.Queue()
        outbox: asyncio.Queue = asyncio.Queue()
        lifespan = asyncio.create_task(
            middleware({"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}}, inbox.get, outbox.put)
        )
        await inbox.put({"type": "lifespan.startup"})
        assert (await outbox.get())["type"] == "lifespan.startup.complete"
        assert middleware.registration["state"] == "retrying"
        await inbox.put({"type": "lifespan.shutdown"})
        assert (await outbox.get())["type"] == "lifespan.shutdown.complete"
        await lifespan
        return {t for t in asyncio.all_tasks() if t is not asyncio.current_task()}

    loop = asyncio.new_event_loop()
    unhandled = []
    loop.set_exception_handler(lambda _, context: unhandled.append(context))
    try:
        left = loop.run_until_complete(main())
    finally:
        loop.close()
    assert left == set()
    assert unhandled == []
    assert middleware.registration["state"] == "stopped"
    assert registrations(central) == []


# ------------------------------------------------------------- the engine itself


def run(main):
    with asyncio.Runner() as runner:
        return runner.run(main())


async def failure_of(awaitable) -> IntrospectionError:
    """The IntrospectionError an introspection ends with (never raised by the call itself)."""
    with pytest.raises(IntrospectionError) as caught:
        await awaitable
    return caught.value


@pytest.mark.parametrize(
    "answer, reason, status, counted",
    [
        (Answer.json(ACTIVE, status=401), "credentials_refused", 401, False),
        (Answer.json(ACTIVE, status=403), "credentials_refused", 403, False),
        (Answer.json(ACTIVE, status=404), "status", 404, False),
        (Answer.json(ACTIVE, status=500), "server_error", 500, True),
        (Answer.json(ACTIVE, status=503), "server_error", 503, True),
        (Answer.json(ACTIVE, status=302), "redirect", 302, False),
        (Answer(body=b"<html>"), "malformed", 200, False),
        (Answer(silent=True), "closed", None, True),
        (STUCK, "timeout", None, True),
    ],
    ids=["401", "403", "404", "500", "503", "302", "not-json", "silent", "stuck"],
)
def test_each_failed_exchange_says_why_and_only_service_failures_count_for_the_breaker(central, answer, reason, status, counted):
    central.answer(answer, path="/introspect")

    async def main():
        engine = Engine(central.url("/introspect"), "id", "secret", timeout=0.5)
        try:
            error = await failure_of(engine.introspect("t"))
            return error, engine.state(), engine.stats()
        finally:
            await engine.aclose()

    error, state, stats = run(main)
    assert (error.reason, error.status) == (reason, status)
    assert error.retry_after >= 1
    assert state["last_failure"] == reason and state["last_failure_at"] is not None
    assert stats["consecutive_failures"] == (1 if counted else 0)


def test_unreachable_is_its_own_reason_and_counts(central):
    central.down()

    async def main():
        engine = Engine(central.url("/introspect"), "id", "secret")
        try:
            error = await failure_of(engine.introspect("t"))
            return error, engine.stats()
        finally:
            await engine.aclose()

    error, stats = run(main)
    assert error.reason == "unreachable" and stats["consecutive_failures"] == 1


def test_an_answer_resets_the_count_of_consecutive_failures(central):
    central.answer(Answer.json(ACTIVE, status=500), path="/introspect")

    async def main():
        engine = Engine(central.url("/introspect"), "id", "secret", breaker_threshold=3)
        try:
            counts = []
            for step in ["fail", "fail", "ok", "fail", "fail", "fail", "fail"]:
                central.answer(Answer.json(ACTIVE, status=500 if step == "fail" else 200), path="/introspect")
                with contextlib.suppress(IntrospectionError):
                    await engine.introspect(f"t{len(counts)}")
                counts.append((engine.stats()["consecutive_failures"], engine.state()["breaker"]))
            return counts
        finally:
            await engine.aclose()

    assert run(main) == [
        (1, "closed"), (2, "closed"), (0, "closed"), (1, "closed"), (2, "closed"), (3, "open"), (3, "open"),
    ]


def test_half_open_lets_exactly_one_probe_through(central):
    central.answer(Answer.json(ACTIVE, status=500), path="/introspect")

    async def main():
        engine = Engine(central.url("/introspect"), "id", "secret", breaker_threshold=1, breaker_cooldown=0.2)
        try:
            await failure_of(engine.introspect("first"))
            assert engine.state()["breaker"] == "open"
            while engine.state()["retry_after"] > 0:  # bounded by the cool-down
                await asyncio.sleep(0.05)
            central.answer(Answer.json(ACTIVE, delay=600), path="/introspect")
            before = engine.stats()["introspections"]
            probe = asyncio.ensure_future(engine.introspect("probe"))
            await asyncio.sleep(0)
            others = [await failure_of(engine.introspect(f"other-{i}")) for i in range(5)]
            state = engine.state()
            central.release()
            answer = await probe
            return before, engine.stats()["introspections"], others, state, answer, engine.state()
        finally:
            await engine.aclose()

    before, after, others, during, answer, closed = run(main)
    assert after == before + 1
    assert {e.reason for e in others} == {"circuit_open"}
    assert during["breaker"] == "half_open"
    assert answer == ACTIVE and closed["breaker"] == "closed"


def test_queued_requests_without_time_for_an_exchange_fail_at_once(central):
    central.answer(STUCK, path="/introspect")

    async def main():
        engine = Engine(central.url("/introspect"), "id", "secret", timeout=0.5, max_introspections=2,
                        breaker_threshold=0)
        try:
            results = await asyncio.gather(*(engine.introspect(f"t{i}") for i in range(20)), return_exceptions=True)
            return results, engine.stats()
        finally:
            await engine.aclose()

    results, stats = run(main)
    reasons = sorted(r.reason for r in results)
    assert reasons == ["no_slot"] * 18 + ["timeout"] * 2
    assert stats["connections_opened"] == 2
    assert central.stats()["connections_opened"] == 2


@pytest.mark.parametrize(
    "kwargs, error, fragment",
    [
        ({"stale_if_error": -1.0}, ValueError, "stale_if_error"),
        ({"stale_if_error": 5.0}, ValueError, "stale_if_error needs cache_ttl"),
        ({"negative_ttl": float("nan")}, ValueError, "negative_ttl"),
        ({"breaker_threshold": -1}, ValueError, "breaker_threshold"),
        ({"breaker_cooldown": 0.0}, ValueError, "breaker_cooldown"),
        ({"breaker_cooldown": float("inf")}, ValueError, "breaker_cooldown"),
    ],
)
def test_engine_refuses_unusable_resilience_settings(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        Engine("http://127.0.0.1:9/introspect", "id", "secret", **kwargs)


def test_under_trio_a_failed_registration_is_said_and_not_retried(central, caplog):
    """The background registration needs asyncio's loop; under trio (through
    anyio) the start-up still completes and the status says it stopped."""
    import anyio

    caplog.set_level(logging.INFO, logger="halvo_auth_sdk")
    central.down()
    middleware = CentralAuthMiddleware(build_app(), **options_for(central, register=True, timeout=0.5))

    async def main():
        to_app, app_inbox = anyio.create_memory_object_stream(10)
        app_outbox, from_app = anyio.create_memory_object_stream(10)
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(middleware, {"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}},
                             app_inbox.receive, app_outbox.send)
            await to_app.send({"type": "lifespan.startup"})
            assert (await from_app.receive())["type"] == "lifespan.startup.complete"
            state = middleware.registration
            await to_app.send({"type": "lifespan.shutdown"})
            assert (await from_app.receive())["type"] == "lifespan.shutdown.complete"
        return state

    state = anyio.run(main, backend="trio")
    assert state["state"] == "stopped" and "ConnectError" in state["last_error"]
    assert any("not retried" in r.getMessage() for r in guard_records(caplog, logging.WARNING))
