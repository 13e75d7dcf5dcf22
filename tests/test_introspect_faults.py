"""The introspection engine against central services (and loops, and
callers) that misbehave on purpose: a stray answer on a keep-alive
connection, answers that repeat a key or nest without end, a loop closed
under waiting introspections, credentials in the URL, answers too large or
too long-lived for the cache.

Peers are real servers on 127.0.0.1: the raw scripted ones of
test_introspect_engine (on the test's own loop) and the fake central service
(in a thread of its own) where the engine meets several loops.
"""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import time
import warnings

import anyio
import pytest
from fastapi import FastAPI, Request
from fastapi.testclient import TestClient
from test_introspect_engine import (
    ACTIVE,
    LOOPS,
    CentralService,
    json_response,
    replies,
    response,
    run,
)

from halvo_auth_sdk._introspect import EXCHANGES_PER_CONNECTION, Engine, IntrospectionError
from halvo_auth_sdk.asgi import CentralAuthMiddleware
from testing.fake_central import Answer

pytestmark = pytest.mark.filterwarnings(
    "error::ResourceWarning", "error::pytest.PytestUnraisableExceptionWarning"
)


GUARD_OPTIONS = dict(client_id="id", client_secret="secret", login_url="https://login.test/login", register=False)


def token_of(head: bytes) -> str:
    return head.split(b"Bearer ", 1)[1].split(b"\r\n", 1)[0].decode()


def identity(token: str) -> bytes:
    return json_response({"active": True, "sub": token})


# --------------------------------------------------------------------------
# A stray answer on a keep-alive connection.


@pytest.mark.parametrize("loop", LOOPS)
def test_a_stray_answer_is_never_taken_for_the_next_callers(loop):
    # The answer to "first" comes twice, the copy a moment later. The caller
    # asks again as soon as it has its answer: the connection that answered
    # is still settling then, so the next exchange goes elsewhere, and the
    # copy arrives on a connection outside any exchange, which is discarded.
    async def sends_the_first_answer_twice(head, writer):
        token = token_of(head)
        writer.write(identity(token))
        await writer.drain()
        if token == "first":
            await asyncio.sleep(0.05)
            writer.write(identity(token))
            await writer.drain()
        return True

    async def main():
        async with CentralService(sends_the_first_answer_twice) as central:
            engine = Engine(central.url(), "id", "secret")
            answers = [await engine.introspect(token) for token in ("first", "second")]
            await asyncio.sleep(0.1)  # the copy arrives
            answers += [await engine.introspect(token) for token in ("third", "fourth")]
            stats = engine.stats()
            await engine.aclose()
            return answers, stats

    answers, stats = run(main, loop)
    assert [a["sub"] for a in answers] == ["first", "second", "third", "fourth"]
    assert stats["discarded_connections"] == 1


@pytest.mark.parametrize("loop", LOOPS)
def test_bytes_already_received_keep_an_idle_connection_from_the_next_exchange(loop):
    # The copy reaches the engine's socket after the connection went idle and
    # just before the next exchange starts, in the same turn of the loop: the
    # loop has not read it yet, the engine must not write on that connection.
    async def remembers_writers(head, writer):
        token = token_of(head)
        central.writers[token] = writer
        writer.write(identity(token))
        await writer.drain()
        return True

    async def main():
        nonlocal central
        async with CentralService(remembers_writers) as central:
            central.writers = {}
            engine = Engine(central.url(), "id", "secret")
            first = await engine.introspect("first")
            for _ in range(3):  # the connection settles and is idle
                await asyncio.sleep(0)
            central.writers["first"].write(identity("first"))
            second = await engine.introspect("second")
            stats = engine.stats()
            await engine.aclose()
            return first, second, stats

    central = None
    first, second, stats = run(main, loop)
    assert (first["sub"], second["sub"]) == ("first", "second")
    assert stats["discarded_connections"] == 1


def test_bytes_on_an_idle_connection_take_it_out_of_service():
    async def sends_every_answer_twice_apart(head, writer):
        writer.write(identity(token_of(head)))
        await writer.drain()
        await central.gate.wait()
        writer.write(identity("stray"))
        await writer.drain()
        return True

    async def main():
        nonlocal central
        async with CentralService(sends_every_answer_twice_apart) as central:
            engine = Engine(central.url(), "id", "secret")
            first = await engine.introspect("a")
            for _ in range(5):  # the connection is idle now
                await asyncio.sleep(0)
            central.gate.set()
            for _ in range(100):
                if engine.stats()["open_connections"] == 0:
                    break
                await asyncio.sleep(0.01)
            second = await engine.introspect("b")
            stats = engine.stats()
            await engine.aclose()
            return first, second, stats, central.connections

    central = None
    first, second, stats, connections = run(main)
    assert (first["sub"], second["sub"]) == ("a", "b")
    assert connections == 2 and stats["discarded_connections"] >= 1


def test_a_connection_is_retired_after_a_bounded_number_of_exchanges():
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret")
            for i in range(2 * EXCHANGES_PER_CONNECTION + 1):
                assert await engine.introspect(f"t{i}") == ACTIVE
            stats = engine.stats()
            await engine.aclose()
            return central.connections, stats

    connections, stats = run(main)
    assert connections == 3 and stats["failures"] == 0 and stats["retries"] == 0


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(json_response(status=302), id="redirect"),
        pytest.param(response(b"<html/>"), id="not-json"),
        pytest.param(response(b'{"active": false, "active": true}'), id="repeated-key"),
    ],
)
def test_a_connection_whose_exchange_failed_is_not_used_again(answer):
    async def main():
        async with CentralService(replies(answer)) as central:
            engine = Engine(central.url(), "id", "secret")
            for i in range(3):
                with pytest.raises(IntrospectionError):
                    await engine.introspect(f"t{i}")
            await engine.aclose()
            return central.connections

    assert run(main) == 3


# --------------------------------------------------------------------------
# Answers that repeat a key or nest without end.


@pytest.mark.parametrize(
    "body",
    [
        pytest.param(b'{"active": false, "active": true}', id="active-twice"),
        pytest.param(b'{"active": true, "user": "ana", "roles": [], "user": "root"}', id="user-twice"),
        pytest.param(b'{"active": true, "\\u0061ctive": true}', id="escaped-repeat"),
        pytest.param('{"active": true, "active": true}'.encode("utf-16"), id="utf-16"),
    ],
)
def test_an_answer_that_repeats_a_top_level_key_is_a_failed_exchange(body):
    async def main():
        async with CentralService(replies(response(body))) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            with pytest.raises(IntrospectionError, match="repeats a key"):
                await engine.introspect("t")
            cached = engine.cached("t")
            await engine.aclose()
            return cached

    assert run(main) is None


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param(b'{"active": true, "user": {"a": 1, "a": 2}}', {"active": True, "user": {"a": 2}}, id="nested"),
        pytest.param(b'{"a": "x,\\"y\\",{", "b": [1, {"c": 2}]}', {"a": 'x,"y",{', "b": [1, {"c": 2}]}, id="tricky"),
        pytest.param(b"{}", {}, id="empty"),
        pytest.param(b'[{"a": 1, "a": 2}]', [{"a": 2}], id="not-an-object"),
    ],
)
def test_answers_without_a_repeated_top_level_key_are_read(body, expected):
    async def main():
        async with CentralService(replies(response(body))) as central:
            engine = Engine(central.url(), "id", "secret")
            answer = await engine.introspect("t")
            await engine.aclose()
            return answer

    assert run(main) == expected


def test_under_trio_an_answer_that_repeats_a_key_is_a_failed_exchange(peer):
    peer.answer(Answer(body=b'{"active": false, "active": true}'))
    engine = Engine(peer.url("/introspect"), "id", "secret")

    async def main():
        with pytest.raises(IntrospectionError, match="repeats a key"):
            await engine.introspect("t")
        await engine.aclose()

    anyio.run(main, backend="trio")


def test_the_guard_answers_503_to_an_answer_that_repeats_a_key(peer, env):
    peer.answer(Answer(body=b'{"active": false, "active": true, "user": "ana", "roles": []}'))
    app = FastAPI()

    @app.get("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user}

    guarded = CentralAuthMiddleware(app, introspect_url=peer.url("/introspect"), **GUARD_OPTIONS)
    with TestClient(guarded) as client:
        status = client.get("/whoami", headers={"Authorization": "Bearer t"}).status_code
    assert status == 503


def test_a_deeply_nested_answer_fails_the_exchange_at_once_and_frees_its_slot(caplog):
    # Deep enough for every supported interpreter's decoder to give up
    # (3.13's takes a few thousand levels), small enough to be an answer.
    nested = b"[" * 30000 + b"]" * 30000

    async def nested_then_normal(head, writer):
        writer.write(response(nested) if token_of(head) == "deep" else json_response())
        await writer.drain()
        return True

    async def main():
        async with CentralService(nested_then_normal) as central:
            engine = Engine(central.url(), "id", "secret", max_introspections=1, timeout=10)
            with caplog.at_level(logging.ERROR, logger="asyncio"):
                with pytest.raises(IntrospectionError) as caught:
                    await engine.introspect("deep")
                after = await engine.introspect("normal")
            stats = engine.stats()
            await engine.aclose()
            return caught.value, after, stats

    error, after, stats = run(main)
    assert "deadline" not in str(error) and isinstance(error.__cause__, RecursionError)
    assert after == ACTIVE and stats["in_flight"] == 0
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []


# --------------------------------------------------------------------------
# A loop closed with introspections still waiting.


def stuck_or_active(received):
    if received.header("Authorization").startswith("Bearer stuck"):
        return Answer.json(ACTIVE, delay=30)
    return Answer.json(ACTIVE)


@pytest.mark.parametrize("loop", LOOPS)
def test_a_loop_closed_under_waiting_introspections_leaves_the_next_loop_working(peer, loop):
    import uvloop

    peer.answer(stuck_or_active)
    engine = Engine(peer.url("/introspect"), "id", "secret")
    new_loop = uvloop.new_event_loop if loop == "uvloop" else asyncio.new_event_loop

    # A loop closed as an application might: without shutting its
    # asynchronous generators down, its introspections still waiting.
    closed = new_loop()

    async def start_waiting():
        waiting = [asyncio.ensure_future(engine.introspect(f"stuck-{i}")) for i in range(5)]
        for _ in range(100):
            if engine.stats()["open_connections"] == 5 and engine.stats()["idle_connections"] == 0:
                if len(peer.requests) >= 5:
                    break
            await asyncio.sleep(0.01)
        return waiting

    with warnings.catch_warnings():
        # What the closed loop leaves (its pending tasks and transports) is
        # the application's doing, not the engine's.
        warnings.simplefilter("ignore", ResourceWarning)
        warnings.simplefilter("ignore", pytest.PytestUnraisableExceptionWarning)
        waiting = closed.run_until_complete(start_waiting())
        closed.close()

        async def on_the_next_loop():
            answers = [await engine.introspect(f"ok-{i}") for i in range(3)]
            await engine.aclose()
            return answers

        answers = asyncio.run(on_the_next_loop())
        del waiting
        gc.collect()
    peer.release()
    assert answers == [ACTIVE] * 3
    assert engine.stats()["pools"] == 0


def test_aclose_with_a_closed_loop_still_closes_every_other_pool(peer):
    peer.answer(stuck_or_active)
    engine = Engine(peer.url("/introspect"), "id", "secret")
    closed = asyncio.new_event_loop()

    async def start_waiting():
        pending = asyncio.ensure_future(engine.introspect("stuck"))
        for _ in range(100):
            if peer.requests:
                break
            await asyncio.sleep(0.01)
        return pending

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        warnings.simplefilter("ignore", pytest.PytestUnraisableExceptionWarning)
        pending = closed.run_until_complete(start_waiting())
        closed.close()

        async def main():
            # The current loop's pool is opened after the closed loop's, so
            # that aclose meets the closed one first.
            answer = await engine.introspect("ok")
            await engine.aclose()
            return answer, engine.stats()

        answer, stats = asyncio.run(main())
        del pending
        gc.collect()
    peer.release()
    assert answer == ACTIVE and stats["pools"] == 0 and stats["open_connections"] == 0


# --------------------------------------------------------------------------
# The httpx path on one loop after another.


def test_under_trio_one_loop_after_another_each_run_is_answered(peer):
    peer.answer(Answer.json(ACTIVE))
    engine = Engine(peer.url("/introspect"), "id", "secret")

    async def main():
        return await engine.introspect("t")

    answers = [anyio.run(main, backend="trio") for _ in range(3)]
    gc.collect()
    assert answers == [ACTIVE] * 3
    assert peer.stats()["open_connections"] == 0 or _wait_closed(peer)


def _wait_closed(peer) -> bool:
    for _ in range(200):
        if peer.stats()["open_connections"] == 0:
            return True
        time.sleep(0.01)
    return False


def test_behind_a_proxy_a_test_client_without_with_is_answered_every_time(peer, env):
    # The fake central service stands in for the proxy too: it answers the
    # absolute-form request itself.
    for name in ("NO_PROXY", "no_proxy"):
        env.delenv(name, raising=False)
    env.setenv("HTTP_PROXY", peer.url())
    peer.answer(Answer.json({"active": True, "user": "ana", "roles": []}))
    app = FastAPI()

    @app.get("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user}

    guarded = CentralAuthMiddleware(app, introspect_url="http://central.test/introspect", **GUARD_OPTIONS)
    assert guarded.engine.proxied
    client = TestClient(guarded)  # no `with`: every request runs on a loop of its own
    statuses = [client.get("/whoami", headers={"Authorization": f"Bearer t{i}"}).status_code for i in range(4)]
    gc.collect()
    assert statuses == [200] * 4
    assert _wait_closed(peer)


# --------------------------------------------------------------------------
# Configuration.


@pytest.mark.parametrize(
    "url", ["http://user:pass@central.test/introspect", "https://user@central.test/", "http://:secret@central.test/"]
)
def test_credentials_in_the_url_are_refused_saying_where_they_go(url, env):
    with pytest.raises(ValueError, match="client_id and client_secret"):
        Engine(url, "id", "secret")
    with pytest.raises(ValueError, match="client_id and client_secret"):
        CentralAuthMiddleware(FastAPI(), introspect_url=url, **GUARD_OPTIONS)


@pytest.mark.parametrize("cache_bytes", [-1, "many"])
def test_a_bad_cache_byte_bound_is_refused(cache_bytes):
    with pytest.raises((ValueError, TypeError), match="cache_bytes|integer"):
        Engine("http://central.test/", "id", "secret", cache_bytes=cache_bytes)


def test_an_interrupt_while_starting_an_exchange_goes_on_up_and_frees_the_slot():
    class InterruptedOnce(asyncio.SelectorEventLoop):
        interrupted = False

        def create_connection(self, *args, **kwargs):
            if not self.interrupted:
                self.interrupted = True
                raise KeyboardInterrupt
            return super().create_connection(*args, **kwargs)

    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret", max_introspections=1)
            with pytest.raises(KeyboardInterrupt):
                engine.introspect("a")
            answer = await engine.introspect("b")
            stats = engine.stats()
            await engine.aclose()
            return answer, stats

    with asyncio.Runner(loop_factory=InterruptedOnce) as runner:
        answer, stats = runner.run(main())
    assert answer == ACTIVE and stats["in_flight"] == 0 and stats["failures"] == 1


# --------------------------------------------------------------------------
# The cache: expired entries, large answers, unusable expiries.


def test_expired_entries_are_released_as_the_cache_is_used():
    async def main():
        expires = time.time() + 0.3
        async with CentralService(replies(json_response({**ACTIVE, "exp": expires}))) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            for i in range(40):
                await engine.introspect(f"t{i}")
            held = engine.stats()["cache_entries"]
            await asyncio.sleep(max(0.0, expires - time.time()) + 0.1)
            for _ in range(20):
                engine.cached("someone-else")
            left = engine.stats()
            await engine.aclose()
            return held, left

    held, left = run(main)
    assert held == 40
    assert left["cache_entries"] == 0 and left["cache_bytes"] == 0


def test_the_cache_is_bounded_in_bytes():
    big = {**ACTIVE, "pad": "x" * 20_000}

    async def main():
        async with CentralService(replies(json_response(big))) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60, cache_bytes=64 * 1024)
            for i in range(10):
                await engine.introspect(f"t{i}")
            kept = [engine.cached(f"t{i}") is not None for i in range(10)]
            stats = engine.stats()
            await engine.aclose()
            return kept, stats

    kept, stats = run(main)
    assert kept == [False] * 7 + [True] * 3  # the most recent ones
    assert stats["cache_bytes"] <= 64 * 1024 and stats["cache_entries"] == 3


@pytest.mark.parametrize(
    "exp",
    [
        pytest.param(b"-1" + b"0" * 400, id="huge-negative"),
        pytest.param(b"1" + b"0" * 400, id="huge-positive"),
        pytest.param(b"NaN", id="nan"),
        pytest.param(b"-Infinity", id="minus-infinity"),
        pytest.param(b"Infinity", id="infinity"),
        pytest.param(b"-1e308", id="far-past"),
        pytest.param(b"0", id="epoch"),
    ],
)
def test_an_expiry_that_is_not_a_time_after_now_means_not_cached(exp):
    body = b'{"active": true, "user": "ana", "exp": ' + exp + b"}"

    async def main():
        async with CentralService(replies(response(body))) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            await engine.introspect("t")
            cached = engine.cached("t")
            await engine.aclose()
            return cached

    assert run(main) is None
