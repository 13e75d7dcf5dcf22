"""The introspection engine against real peers on 127.0.0.1.

The peers are raw asyncio servers running on the test's own event loop: they
count connections and write the exact bytes each case needs (hostile framing
included), which a client library or a framework server would normalise.
Everything an engine opens must be closed by the time its loop is: unclosed
transports and sockets (ResourceWarning) fail these tests.
"""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import socket
import ssl
import struct
import time
from collections.abc import Awaitable, Callable

import anyio
import pytest
import trustme
import uvloop
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from halvo_auth_sdk._introspect import ANSWER_LIMIT, EXCHANGES_PER_CONNECTION, Engine, IntrospectionError
from testing.fake_central import Answer

LOOPBACK = "127.0.0.1"
ACTIVE = {"active": True, "user": {"name": "ada"}, "roles": ["reader"]}

pytestmark = pytest.mark.filterwarnings(
    "error::ResourceWarning", "error::pytest.PytestUnraisableExceptionWarning"
)

LOOPS = ["asyncio", "uvloop"]


def run(main: Callable[[], Awaitable[object]], loop: str = "asyncio") -> object:
    """Runs ``main`` on a fresh loop of the given kind, then collects garbage
    so that anything left unclosed warns inside the test."""
    factory = uvloop.new_event_loop if loop == "uvloop" else None
    with asyncio.Runner(loop_factory=factory) as runner:
        result = runner.run(main())
    gc.collect()
    return result


# --------------------------------------------------------------------------
# A scripted central service.

Script = Callable[[bytes, asyncio.StreamWriter], Awaitable[bool | None]]


def response(body: bytes, status: int = 200, *, chunked: bool = False, extra: bytes = b"") -> bytes:
    head = b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n" % status + extra
    if chunked:
        middle = len(body) // 2
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:middle], body[middle:]) if part)
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def json_response(obj: object = ACTIVE, status: int = 200, **kw) -> bytes:
    return response(json.dumps(obj).encode(), status, **kw)


def replies(*raw: bytes, close: bool = False) -> Script:
    """Answers every request with ``raw`` (written piece by piece); closes the
    connection afterwards when ``close``."""

    async def script(head: bytes, writer: asyncio.StreamWriter) -> bool:
        for piece in raw:
            writer.write(piece)
            await writer.drain()
        return not close

    return script


class CentralService:
    """Counts connections (and the most open at once) and records each request head."""

    def __init__(self, script: Script, port: int = 0):
        self.script = script
        self.port = port
        self.requests: list[bytes] = []
        self.connections = 0
        self.open = 0
        self.most_open = 0
        self.gate = asyncio.Event()  # scripts that wait use it
        self._writers: set[asyncio.StreamWriter] = set()

    async def __aenter__(self) -> "CentralService":
        self.server = await asyncio.start_server(self._serve, LOOPBACK, self.port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc) -> None:
        self.server.close()
        for writer in list(self._writers):
            writer.transport.abort()
        await self.server.wait_closed()
        for _ in range(5):  # let the aborted handlers finish
            await asyncio.sleep(0)

    def url(self, path: str = "/introspect", scheme: str = "http") -> str:
        return f"{scheme}://{LOOPBACK}:{self.port}{path}"

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        self._writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.requests.append(head)
                if not await self.script(head, writer):
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        except asyncio.CancelledError:
            pass  # the loop's shut-down ends a script that never answers
        finally:
            self.open -= 1
            self._writers.discard(writer)
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, ssl.SSLError):
                pass


def unused_port() -> int:
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


# --------------------------------------------------------------------------
# The exchange on the wire.


@pytest.mark.parametrize("loop", LOOPS)
def test_keep_alive_connection_is_reused_and_request_is_exact(loop):
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url("/oauth/introspect?v=2"), "svc-id", "svc secret")
            answers = [await engine.introspect(f"token-{i}") for i in range(20)]
            await engine.aclose()
            return central, answers, engine.stats()

    central, answers, stats = run(main, loop)
    assert answers == [ACTIVE] * 20
    # A connection that answered waits two turns of the loop before it takes
    # the next exchange, so a caller that asks again at once gets the other
    # connection: two, in turn.
    assert central.connections == 2
    assert stats["introspections"] == 20 and stats["connections_opened"] == 2
    assert central.requests[3] == (
        b"POST /oauth/introspect?v=2 HTTP/1.1\r\n"
        b"Host: 127.0.0.1:%d\r\n"
        b"Authorization: Bearer token-3\r\n"
        b"X-Client-Id: svc-id\r\n"
        b"X-Client-Secret: svc secret\r\n"
        b"Content-Length: 0\r\n"
        b"Accept-Encoding: identity\r\n\r\n" % central.port
    )


@pytest.mark.parametrize(
    "raw, expected, connections",
    [
        # Three answers in a row on keep-alive connections take two of them
        # (see test_keep_alive_connection_is_reused_and_request_is_exact).
        pytest.param(json_response(), ACTIVE, 2, id="content-length"),
        pytest.param(json_response(chunked=True), ACTIVE, 2, id="chunked"),
        pytest.param(json_response(extra=b"Connection: close\r\n"), ACTIVE, 3, id="connection-close"),
        pytest.param(b"HTTP/1.0 200 OK\r\n\r\n" + json.dumps(ACTIVE).encode(), ACTIVE, 3, id="until-close"),
        pytest.param(b"HTTP/1.1 100 Continue\r\n\r\n" + json_response(), ACTIVE, 2, id="interim-answer"),
        pytest.param(json_response({"active": True}, 203), {"active": True}, 2, id="any-2xx-status"),
        pytest.param(json_response([1, 2]), [1, 2], 2, id="any-json-value"),
        pytest.param(response("{\"user\": \"åsa\"}".encode("utf-16")), {"user": "åsa"}, 2, id="utf-16-json"),
    ],
)
def test_answers_are_read_whatever_their_framing(raw, expected, connections):
    until_close = raw.startswith(b"HTTP/1.0") or b"Connection: close" in raw

    async def main():
        async with CentralService(replies(raw, close=until_close)) as central:
            engine = Engine(central.url(), "id", "secret")
            answers = [await engine.introspect(f"t{i}") for i in range(3)]
            await engine.aclose()
            return central, answers

    central, answers = run(main)
    assert answers == [expected] * 3
    assert central.connections == connections


@pytest.mark.parametrize(
    "raw, close, message",
    [
        pytest.param(json_response(status=302, extra=b"Location: /elsewhere\r\n"), False, "redirect", id="302"),
        pytest.param(json_response(status=307), False, "redirect", id="307"),
        pytest.param(response(b"[" + b"1," * ANSWER_LIMIT + b"1]"), False, "larger than 64 KiB", id="long-body"),
        pytest.param(response(b" " * ANSWER_LIMIT + b"{}", chunked=True), False, "larger than 64 KiB", id="long-chunked"),
        pytest.param(
            b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"a" * ANSWER_LIMIT + b"\r\n\r\n", False, "head", id="long-head"
        ),
        pytest.param(response(b"<html>hello</html>"), False, "not JSON", id="html"),
        pytest.param(b"HTTP/1.1 abc\r\n\r\n", False, "not valid HTTP", id="bad-status-line"),
        pytest.param(b"SSH-2.0-OpenSSH\r\n\r\n", False, "not valid HTTP", id="not-http"),
        pytest.param(
            b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            False,
            "not valid HTTP",
            id="length-and-chunked",
        ),
        pytest.param(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{}", True, "closed before", id="short-body"),
        pytest.param(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", False, "switched", id="upgrade"),
    ],
)
def test_failed_exchanges_raise_introspection_error(raw, close, message):
    async def main():
        async with CentralService(replies(raw, close=close)) as central:
            engine = Engine(central.url(), "id", "secret")
            try:
                with pytest.raises(IntrospectionError, match=message):
                    await engine.introspect("token")
                return engine.stats()
            finally:
                await engine.aclose()

    stats = run(main)
    assert stats["failures"] == 1


def test_unreachable_service_fails_the_exchange():
    async def main():
        engine = Engine(f"http://{LOOPBACK}:{unused_port()}/", "id", "secret")
        with pytest.raises(IntrospectionError, match="could not be reached") as caught:
            await engine.introspect("token")
        await engine.aclose()
        return caught.value

    error = run(main)
    assert isinstance(error.__cause__, OSError)


async def never_answers(head, writer):
    await asyncio.sleep(3600)


async def trickles(head, writer):
    # A byte every 20 ms: each read comes well within the time-out, the whole
    # answer never does.
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    for _ in range(2000):
        writer.write(b" ")
        await writer.drain()
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("script", [never_answers, trickles], ids=["never-answers", "trickles"])
def test_the_deadline_covers_the_whole_exchange(script):
    async def main():
        async with CentralService(script) as central:
            engine = Engine(central.url(), "id", "secret", timeout=0.3)
            with pytest.raises(IntrospectionError, match="deadline"):
                await asyncio.wait_for(engine.introspect("token"), 20)
            await engine.aclose()

    run(main)


def test_each_introspection_fails_at_its_own_deadline():
    async def answers_only_fast_tokens(head, writer):
        if b"Bearer fast" in head:
            writer.write(json_response())
            await writer.drain()
            return True
        await asyncio.sleep(3600)

    async def main():
        async with CentralService(answers_only_fast_tokens) as central:
            engine = Engine(central.url(), "id", "secret", timeout=0.4)
            loop = asyncio.get_running_loop()
            ended = {}

            async def ask(token, after):
                await asyncio.sleep(after)
                try:
                    return await engine.introspect(token)
                except IntrospectionError as error:
                    return str(error)
                finally:
                    ended[token] = loop.time()

            results = await asyncio.gather(ask("slow-1", 0), ask("fast", 0.1), ask("slow-2", 0.2))
            await engine.aclose()
            return results, ended

    results, ended = run(main)
    assert results[1] == ACTIVE
    assert all("did not answer within the deadline" in r for r in (results[0], results[2]))
    assert ended["fast"] < ended["slow-1"] < ended["slow-2"]


def reset_connection(writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def test_a_peer_that_resets_mid_answer_fails_the_exchange():
    async def resets(head, writer):
        writer.write(json_response()[:40])
        await writer.drain()
        await asyncio.sleep(0.05)
        reset_connection(writer)
        return False

    async def main():
        async with CentralService(resets) as central:
            engine = Engine(central.url(), "id", "secret")
            with pytest.raises(IntrospectionError, match="closed before the answer was complete"):
                await engine.introspect("token")
            await engine.aclose()

    run(main)


def test_a_connection_the_server_closed_while_idle_is_retried_once_on_a_fresh_one():
    async def first_request_only(head, writer):
        # The second request on a connection finds it closed by the server.
        if getattr(writer, "served", False):
            reset_connection(writer)
            return False
        writer.served = True
        writer.write(json_response())
        await writer.drain()
        return True

    async def main():
        async with CentralService(first_request_only) as central:
            engine = Engine(central.url(), "id", "secret")
            first = await engine.introspect("a")
            for _ in range(3):  # the connection settles and is idle
                await asyncio.sleep(0)
            second = await engine.introspect("b")
            stats = engine.stats()
            await engine.aclose()
            return central, first, second, stats

    central, first, second, stats = run(main)
    assert first == second == ACTIVE
    assert central.connections == 2 and stats["retries"] == 1


def test_idle_connections_closed_by_the_server_are_not_used_again():
    async def main():
        async with CentralService(replies(json_response(), close=True)) as central:
            engine = Engine(central.url(), "id", "secret")
            for i in range(3):
                assert await engine.introspect(f"t{i}") == ACTIVE
                await asyncio.sleep(0.05)  # the server's close arrives while idle
            stats = engine.stats()
            await engine.aclose()
            return central, stats

    central, stats = run(main)
    assert central.connections == 3 and stats["retries"] == 0 and stats["failures"] == 0


# --------------------------------------------------------------------------
# Single-flight, the bound, the life cycle.


@pytest.mark.parametrize("loop", LOOPS)
def test_one_introspection_per_token_in_flight_and_a_cancelled_waiter_leaves_alone(loop):
    async def main():
        async def gated(head, writer):
            await central.gate.wait()
            writer.write(json_response())
            await writer.drain()
            return True

        async with CentralService(gated) as central:
            engine = Engine(central.url(), "id", "secret")
            waiters = [asyncio.ensure_future(engine.introspect("same")) for _ in range(1000)]
            for _ in range(20):
                await asyncio.sleep(0)
            waiters[0].cancel()
            waiters[1].cancel()
            central.gate.set()
            results = await asyncio.gather(*waiters, return_exceptions=True)
            stats = engine.stats()
            await engine.aclose()
            return central, results, stats

    central, results, stats = run(main, loop)
    assert all(isinstance(r, asyncio.CancelledError) for r in results[:2])
    assert results[2:] == [ACTIVE] * 998
    assert len(central.requests) == 1 and stats["introspections"] == 1


def test_the_exchange_goes_on_when_every_waiter_is_cancelled():
    async def main():
        async def gated(head, writer):
            await central.gate.wait()
            writer.write(json_response())
            await writer.drain()
            return True

        async with CentralService(gated) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            waiter = asyncio.ensure_future(engine.introspect("same"))
            await asyncio.sleep(0.05)
            waiter.cancel()
            central.gate.set()
            for _ in range(100):
                if engine.cached("same"):
                    break
                await asyncio.sleep(0.01)
            cached = engine.cached("same")
            await engine.aclose()
            return cached

    assert run(main) == ACTIVE


def test_a_flood_of_tokens_uses_at_most_the_bound_of_connections():
    async def slow(head, writer):
        await asyncio.sleep(0.01)
        writer.write(json_response())
        await writer.drain()
        return True

    async def main():
        async with CentralService(slow) as central:
            engine = Engine(central.url(), "id", "secret", max_introspections=7, timeout=30)
            answers = await asyncio.gather(*(engine.introspect(f"token-{i}") for i in range(300)))
            stats = engine.stats()
            await engine.aclose()
            return central, answers, stats

    central, answers, stats = run(main)
    assert answers == [ACTIVE] * 300
    # At most the bound open at once; each connection retires after its
    # share of exchanges.
    assert central.most_open <= 7 and central.connections <= 7 + 300 // EXCHANGES_PER_CONNECTION
    assert stats["introspections"] == 300 and stats["in_flight"] == 0 and stats["waiting"] == 0


def test_beyond_the_bound_a_request_waits_for_a_slot_until_its_deadline():
    async def main():
        async with CentralService(never_answers) as central:
            engine = Engine(central.url(), "id", "secret", max_introspections=1, timeout=0.3)
            results = await asyncio.gather(*(engine.introspect(f"t{i}") for i in range(3)), return_exceptions=True)
            await engine.aclose()
            return central, results

    central, results = run(main)
    assert [str(r).split(" within")[0] for r in results] == [
        "the central service did not answer",
        "no introspection slot became free",
        "no introspection slot became free",
    ]
    assert central.connections == 1


@pytest.mark.parametrize("loop", LOOPS)
def test_a_loop_closed_without_aclose_leaves_nothing_open(loop):
    # asyncio.run / uvicorn shut the loop's asynchronous generators down
    # before closing it; the pool closes its connections then.
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret")
            assert await engine.introspect("token") == ACTIVE
            return engine

    engine = run(main, loop)
    assert engine.stats()["pools"] == 0


def test_aclose_closes_idle_connections_is_idempotent_and_the_engine_reopens():
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret")
            await engine.introspect("a")
            await engine.aclose()
            await engine.aclose()
            for _ in range(50):
                if central.open == 0:
                    break
                await asyncio.sleep(0.01)
            open_after_close = central.open
            again = await engine.introspect("b")
            await engine.aclose()
            return open_after_close, again, central.connections

    assert run(main) == (0, ACTIVE, 2)


def test_aclose_fails_introspections_still_waiting():
    async def main():
        async with CentralService(never_answers) as central:
            engine = Engine(central.url(), "id", "secret")
            pending = asyncio.ensure_future(engine.introspect("t"))
            await asyncio.sleep(0.05)
            await engine.aclose()
            with pytest.raises(IntrospectionError, match="closed"):
                await pending

    run(main)


# --------------------------------------------------------------------------
# The cache.


def active_until(exp: float) -> dict:
    return {**ACTIVE, "exp": exp}


def test_cached_answers_expire_at_exp_before_the_time_to_live():
    async def main():
        expires = time.time() + 0.4
        async with CentralService(replies(json_response(active_until(expires)))) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            answer = await engine.introspect("t")
            fresh = engine.cached("t")
            again = await engine.introspect("t")
            await asyncio.sleep(max(0.0, expires - time.time()) + 0.1)
            stale = engine.cached("t")
            await engine.aclose()
            return answer, fresh, again, stale, len(central.requests), engine.stats()

    answer, fresh, again, stale, requests, stats = run(main)
    assert fresh is answer and again is answer
    assert stale is None and requests == 1 and stats["cache_hits"] == 2


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(json_response({"active": False}), id="inactive"),
        pytest.param(json_response({"active": "true"}), id="active-not-exactly-true"),
        pytest.param(json_response({"active": 1}), id="active-one"),
        pytest.param(json_response([{"active": True}]), id="not-an-object"),
        pytest.param(json_response(active_until(time.time() - 5)), id="already-expired"),
        pytest.param(response(b"not json"), id="failure"),
    ],
)
def test_only_active_answers_are_cached(answer):
    async def main():
        async with CentralService(replies(answer)) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60)
            for _ in range(2):
                try:
                    await engine.introspect("t")
                except IntrospectionError:
                    pass
            cached = engine.cached("t")
            await engine.aclose()
            return cached, len(central.requests)

    assert run(main) == (None, 2)


def test_the_least_recently_used_answer_is_evicted_first():
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret", cache_ttl=60, cache_size=2)
            await engine.introspect("a")
            await engine.introspect("b")
            assert engine.cached("a") == ACTIVE  # a is now the most recent
            await engine.introspect("c")
            kept = {t: engine.cached(t) is not None for t in "abc"}
            await engine.aclose()
            return kept, engine.stats()["cache_entries"]

    assert run(main) == ({"a": True, "b": False, "c": True}, 2)


def test_without_a_time_to_live_nothing_is_cached():
    async def main():
        async with CentralService(replies(json_response())) as central:
            engine = Engine(central.url(), "id", "secret")
            await engine.introspect("t")
            await engine.introspect("t")
            cached = engine.cached("t")
            await engine.aclose()
            return cached, len(central.requests)

    assert run(main) == (None, 2)


# --------------------------------------------------------------------------
# Arguments.


@pytest.mark.parametrize(
    "token, error",
    [
        ("", ValueError),
        ("two words", ValueError),
        ("abc\r\nX-Injected: 1", ValueError),
        ("t\u00f6ken", ValueError),
        (b"token", TypeError),
        (None, TypeError),
    ],
)
def test_tokens_that_cannot_go_into_a_header_are_refused(token, error):
    engine = Engine(f"http://{LOOPBACK}:1/", "id", "secret", cache_ttl=1)
    with pytest.raises(error):
        engine.cached(token)

    async def main():
        with pytest.raises(error):
            engine.introspect(token)

    run(main)


@pytest.mark.parametrize(
    "url, client_id, client_secret, kwargs, error",
    [
        ("ftp://host/", "id", "secret", {}, "http or https"),
        ("http:///path", "id", "secret", {}, "no host"),
        ("http://host:99999/", "id", "secret", {}, "[Pp]ort"),
        ("http://host/a b", "id", "secret", {}, "visible ASCII"),
        ("http://host/", "id\r\nX: 1", "secret", {}, "control characters"),
        ("http://host/", "id", "s\u20acret", {}, "Latin-1"),
        ("http://host/", "id", "secret", {"timeout": 0}, "timeout"),
        ("http://host/", "id", "secret", {"timeout": float("inf")}, "timeout"),
        ("http://host/", "id", "secret", {"cache_ttl": -1}, "cache_ttl"),
        ("http://host/", "id", "secret", {"cache_size": -1}, "cache_size"),
        ("http://host/", "id", "secret", {"max_introspections": 0}, "max_introspections"),
    ],
)
def test_bad_configuration_is_refused_with_a_clear_error(url, client_id, client_secret, kwargs, error):
    with pytest.raises(ValueError, match=error):
        Engine(url, client_id, client_secret, **kwargs)


# --------------------------------------------------------------------------
# TLS.


@pytest.fixture(scope="module")
def authority():
    return trustme.CA()


def tls_server_context(authority, *names):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert(*names).configure_cert(context)
    return context


class TLSCentralService(CentralService):
    def __init__(self, script, context):
        super().__init__(script)
        self.context = context

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, LOOPBACK, 0, ssl=self.context)
        self.port = self.server.sockets[0].getsockname()[1]
        return self


@pytest.mark.parametrize("loop", LOOPS)
def test_https_with_the_server_name_checked(authority, loop):
    trusting = ssl.create_default_context()
    authority.configure_trust(trusting)

    async def main():
        async with TLSCentralService(replies(json_response()), tls_server_context(authority, LOOPBACK)) as central:
            engine = Engine(central.url(scheme="https"), "id", "secret", ssl_context=trusting)
            answers = [await engine.introspect(f"t{i}") for i in range(3)]
            await engine.aclose()
        async with TLSCentralService(replies(json_response()), tls_server_context(authority, "other.example")) as wrong:
            engine = Engine(wrong.url(scheme="https"), "id", "secret", ssl_context=trusting)
            with pytest.raises(IntrospectionError, match="could not be reached") as mismatch:
                await engine.introspect("t")
            await engine.aclose()
        return central.connections, answers, mismatch.value

    connections, answers, mismatch = run(main, loop)
    assert answers == [ACTIVE] * 3 and connections == 2
    assert isinstance(mismatch.__cause__, ssl.SSLCertVerificationError)


def test_https_uses_the_process_trust_store_by_default(authority):
    async def main():
        async with TLSCentralService(replies(json_response()), tls_server_context(authority, LOOPBACK)) as central:
            engine = Engine(central.url(scheme="https"), "id", "secret")
            with pytest.raises(IntrospectionError) as caught:
                await engine.introspect("t")
            await engine.aclose()
        return caught.value

    assert isinstance(run(main).__cause__, ssl.SSLCertVerificationError)


# --------------------------------------------------------------------------
# Through httpx: trio (anyio) and proxies.


def test_under_trio_the_engine_introspects_through_httpx(peer):
    peer.answer(Answer.json(ACTIVE))
    engine = Engine(peer.url("/introspect"), "id", "secret", cache_ttl=60)

    async def main():
        first = await engine.introspect("t")
        second = await engine.introspect("t")
        await engine.aclose()
        return first, second

    first, second = anyio.run(main, backend="trio")
    assert first == second == ACTIVE
    assert len(peer.requests) == 1
    sent = peer.requests[0]
    assert (sent.method, sent.target, sent.header("Authorization"), sent.header("X-Client-Id")) == (
        "POST",
        "/introspect",
        "Bearer t",
        "id",
    )
    assert engine.stats()["fallback_introspections"] == 2


def test_under_trio_failures_are_introspection_errors(peer):
    peer.answer(Answer.text("<html/>", status=302))
    engine = Engine(peer.url("/introspect"), "id", "secret")

    async def main():
        with pytest.raises(IntrospectionError, match="redirect"):
            await engine.introspect("t")
        await engine.aclose()

    anyio.run(main, backend="trio")


class ForwardProxy:
    """A plain HTTP forward proxy on loopback that counts what it forwards."""

    def __init__(self):
        self.forwarded: list[bytes] = []

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, LOOPBACK, 0)
        self.url = f"http://{LOOPBACK}:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.forwarded.append(head.split(b"\r\n", 1)[0])
                method, target, rest = head.split(b" ", 2)
                address = target.split(b"/")[2].decode()
                host, port = address.rsplit(":", 1)
                origin = b"/" + target.split(b"/", 3)[3]
                up_reader, up_writer = await asyncio.open_connection(host, int(port))
                up_writer.write(b"%s %s %s" % (method, origin, rest.replace(b"Connection: keep-alive\r\n", b"")))
                head_back = await up_reader.readuntil(b"\r\n\r\n")
                length = int(head_back.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                writer.write(head_back + await up_reader.readexactly(length))
                up_writer.close()
                await up_writer.wait_closed()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_a_proxy_in_the_environment_is_used_through_httpx(env, variable, caplog):
    for name in ("NO_PROXY", "no_proxy"):
        env.delenv(name, raising=False)

    async def main():
        async with ForwardProxy() as proxy, CentralService(replies(json_response())) as central:
            env.setenv(variable, proxy.url)
            with caplog.at_level(logging.INFO, logger="halvo_auth_sdk"):
                engine = Engine(central.url(), "id", "secret")
            answers = [await engine.introspect(f"t{i}") for i in range(2)]
            await engine.aclose()
            return engine, proxy.forwarded, answers

    engine, forwarded, answers = run(main)
    assert engine.proxied and answers == [ACTIVE] * 2
    assert len(forwarded) == 2 and forwarded[0].startswith(b"POST http://127.0.0.1:")
    proxy_lines = [r for r in caplog.records if r.name == "halvo_auth_sdk" and "proxy" in r.getMessage()]
    assert len(proxy_lines) == 1


@pytest.mark.parametrize(
    "url, variables, proxied",
    [
        ("http://central.example/i", {"HTTP_PROXY": "http://proxy:3128"}, True),
        ("https://central.example/i", {"HTTPS_PROXY": "http://proxy:3128"}, True),
        ("https://central.example/i", {"all_proxy": "http://proxy:3128"}, True),
        ("http://central.example/i", {"HTTPS_PROXY": "http://proxy:3128"}, False),
        ("https://central.example/i", {"HTTP_PROXY": "http://proxy:3128"}, False),
        ("http://central.example/i", {"HTTP_PROXY": "http://proxy:3128", "NO_PROXY": "central.example"}, False),
        ("http://central.example/i", {"HTTP_PROXY": "http://proxy:3128", "NO_PROXY": ".example"}, False),
        ("http://central.example:8000/i", {"HTTP_PROXY": "http://proxy:3128", "no_proxy": "*"}, False),
        ("http://127.0.0.1:8000/i", {"HTTP_PROXY": "http://proxy:3128", "NO_PROXY": "127.0.0.1"}, False),
        ("http://central.example/i", {"HTTP_PROXY": "http://proxy:3128", "NO_PROXY": "other.example"}, True),
    ],
)
def test_the_proxy_decision_follows_the_environment(env, url, variables, proxied):
    for name in ("NO_PROXY", "no_proxy"):
        env.delenv(name, raising=False)
    for name, value in variables.items():
        env.setenv(name, value)
    assert Engine(url, "id", "secret").proxied is proxied


def test_one_engine_serves_one_loop_after_another():
    # Each loop gets a pool of its own; the pool of a finished loop goes with
    # it, leaving nothing open and nothing kept.
    port = unused_port()
    engine = Engine(f"http://{LOOPBACK}:{port}/", "id", "secret")

    async def round_trip():
        async with CentralService(replies(json_response()), port):
            return await engine.introspect("t"), engine.stats()["pools"]

    answers = [run(round_trip, loop) for loop in ("asyncio", "uvloop", "asyncio")]
    assert answers == [(ACTIVE, 1)] * 3
    assert engine.stats()["pools"] == 0
    assert engine.stats()["connections_opened"] == 3



# --------------------------------------------------------------------------
# The parser against arbitrary bytes.


def split_points(data: bytes) -> st.SearchStrategy[list[bytes]]:
    return st.lists(st.integers(0, len(data)), max_size=6).map(
        lambda cuts: [data[a:b] for a, b in zip([0, *sorted(cuts)], [*sorted(cuts), len(data)])]
    )


answer_bodies = st.recursive(
    st.none() | st.booleans() | st.integers() | st.text(max_size=20),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4),
    max_leaves=12,
)


class ScriptedAnswers:
    """One connection per example: the next scripted pieces, then a close."""

    def __init__(self):
        self.next: list[bytes] = []

    async def __call__(self, head, writer):
        for piece in self.next:
            writer.write(piece)
            await writer.drain()
            await asyncio.sleep(0)
        return False


def test_the_parser_never_admits_an_incomplete_or_broken_answer():
    scripted = ScriptedAnswers()
    with asyncio.Runner() as runner:
        central = runner.run(CentralService(scripted).__aenter__())
        engine = Engine(central.url(), "id", "secret")

        async def exchange():
            return await asyncio.wait_for(engine.introspect("t"), 10)

        @settings(max_examples=120, deadline=None, suppress_health_check=list(HealthCheck))
        @given(body=answer_bodies, chunked=st.booleans(), data=st.data())
        def whole_answers_split_anywhere_are_read_exactly(body, chunked, data):
            raw = json_response(body, chunked=chunked)
            scripted.next = data.draw(split_points(raw))
            assert runner.run(exchange()) == body

        @settings(max_examples=120, deadline=None, suppress_health_check=list(HealthCheck))
        @given(body=answer_bodies, chunked=st.booleans(), data=st.data())
        def cut_answers_fail(body, chunked, data):
            raw = json_response(body, chunked=chunked)
            cut = data.draw(st.integers(0, len(raw) - 1))
            scripted.next = data.draw(split_points(raw[:cut]))
            with pytest.raises(IntrospectionError):
                runner.run(exchange())

        @settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
        @given(noise=st.binary(max_size=300), data=st.data())
        def arbitrary_bytes_fail(noise, data):
            scripted.next = data.draw(split_points(noise))
            with pytest.raises(IntrospectionError):
                runner.run(exchange())

        try:
            whole_answers_split_anywhere_are_read_exactly()
            cut_answers_fail()
            arbitrary_bytes_fail()
        finally:
            runner.run(engine.aclose())
            runner.run(central.__aexit__(None, None, None))
    gc.collect()


def test_under_trio_one_introspection_per_token_and_a_cancelled_caller_leaves_alone(peer):
    import trio

    peer.answer(Answer.json(ACTIVE, delay=0.3))
    engine = Engine(peer.url("/introspect"), "id", "secret")
    results = {}

    async def ask(name, scope=None):
        if scope is None:
            results[name] = await engine.introspect("same")
            return
        with scope:
            results[name] = await engine.introspect("same")

    async def main():
        first = trio.CancelScope()
        async with trio.open_nursery() as nursery:
            nursery.start_soon(ask, "first", first)  # runs the exchange
            await trio.sleep(0.05)
            for i in range(20):
                nursery.start_soon(ask, i)
            await trio.sleep(0.05)
            first.cancel()
        await engine.aclose()

    anyio.run(main, backend="trio")
    assert "first" not in results
    assert [results[i] for i in range(20)] == [ACTIVE] * 20
    assert len(peer.requests) <= 2  # the cancelled exchange, then one for all the waiters
