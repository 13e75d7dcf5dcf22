"""A configurable stand-in for the central authentication service, on 127.0.0.1.

The tests, the benchmarks and the reliability checks all talk to this one
server. It is a small HTTP/1.1 server on asyncio that

* answers each request as configured: any status, headers and body, after a
  delay (cut short by ``release()``), with a connection reset in the middle
  of the answer, with bytes that are not HTTP, by closing without a word, or
  never (``Answer(never=True)``: the request is read and nothing comes back);
  an answer may also be a callable that builds it from the request, so one
  server can behave differently per path or per token (``central_service``,
  ``by_token``);
* records what it receives (method, target, headers as sent, body), in memory
  or as JSON lines in a log file;
* counts requests, connections opened, connections open now and the most
  connections open at once, so a test or a benchmark can see whether a guard
  reuses its connections and how many it holds;
* can go down (``down()``: it stops listening and drops every connection, so
  new ones are refused) and come back on the same port (``up()``), as a
  central service that restarts does.

Keep-alive is honoured, as a real central service would.

In process (tests)::

    with FakeCentral(Answer.json({"active": True})) as central:
        ... central.url("/introspect") ... central.requests ... central.stats()

As a process of its own (benchmarks, reliability checks), so that a busy
caller cannot slow its answers::

    python testing/fake_central.py --behaviour tokens --port-file PORT [--log LOG]

It prints "PORT <n>" and "CONTROL <m>" once it listens (and writes n to the
port file). Port m serves its counters as JSON (GET, any path) and starts
them again on a POST (``remote_stats``); a port of its own, so that asking
never shows in the counters.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import inspect
import json as jsonlib
import os
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Callable, Union

LOOPBACK = "127.0.0.1"
HEAD_LIMIT = 1 << 20  # a request head larger than this closes the connection

# ``by_token``'s timing: SLOW is well inside a guard's 3-second introspection
# deadline, TOO_LATE is far enough past it that a busy machine, whose event
# loop runs the time-out late, still cannot see the answer arrive first.
# GIVE answers the clients that give up after a fraction of a second: long
# after they have left, even when their own loop runs their time-out late,
# and still inside the deadline.
SLOW = 0.6
GIVE = 2.0
TOO_LATE = 5.0


@dataclass(frozen=True)
class Answer:
    """What the fake central service does with one request."""

    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: tuple[tuple[str, str], ...] = ()  # extra header lines
    delay: float = 0.0  # seconds to wait before answering (cut short by release())
    reset: bool = False  # send the head and part of the body, then reset the connection
    raw: bytes | None = None  # send these bytes instead of an HTTP answer, then close
    silent: bool = False  # close the connection without answering
    close: bool = False  # answer with "Connection: close", then close
    never: bool = False  # read the request and never answer (until the client closes the connection)

    @classmethod
    def json(cls, obj, status: int = 200, **kw) -> "Answer":
        return cls(status=status, body=jsonlib.dumps(obj).encode(), **kw)

    @classmethod
    def text(cls, text: str, status: int = 200, content_type="text/plain; charset=utf-8", **kw) -> "Answer":
        return cls(status=status, body=text.encode(), content_type=content_type, **kw)

    def encode(self, *, close: bool, head_only: bool = False) -> bytes:
        try:
            reason = HTTPStatus(self.status).phrase
        except ValueError:
            reason = "Unknown"
        lines = [f"HTTP/1.1 {self.status} {reason}"]
        if self.content_type is not None:
            lines.append(f"Content-Type: {self.content_type}")
        lines.append(f"Content-Length: {len(self.body)}")
        lines.extend(f"{name}: {value}" for name, value in self.headers)
        if close or self.close:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        return head if head_only else head + self.body


@dataclass
class Received:
    """One request as the fake central service read it."""

    method: str
    target: str
    headers: list[tuple[str, str]]  # in the order received, names as sent
    body: bytes = b""
    version: str = field(default="HTTP/1.1", compare=False, repr=False)

    @property
    def path(self) -> str:
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self) -> list[tuple[str, str]]:
        return urllib.parse.parse_qsl(urllib.parse.urlsplit(self.target).query, keep_blank_values=True)

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self) -> list[str]:
        return [key.lower() for key, _ in self.headers]

    def to_json(self) -> str:
        return jsonlib.dumps(
            {"method": self.method, "target": self.target, "headers": self.headers, "body": self.body.decode("latin-1")}
        )

    @classmethod
    def from_json(cls, line: str) -> "Received":
        data = jsonlib.loads(line)
        return cls(data["method"], data["target"], [tuple(h) for h in data["headers"]], data["body"].encode("latin-1"))


def read_log(path) -> list[Received]:
    """The requests a fake central process logged (``--log``), in order."""
    with open(path, encoding="utf-8") as log:
        return [Received.from_json(line) for line in log if line.strip()]


AnswerSource = Union[Answer, Callable[[Received], object]]


# --------------------------------------------------------------------------
# Ready-made behaviours.

LOGIN_PAGE = b"<!doctype html><title>login</title>"


def central_service(session: dict | None = None) -> Callable[[Received], Answer]:
    """A well-behaved central service: registrations (POST under /register)
    are accepted, every other POST is an introspection answered with
    ``session`` (an active one by default), every GET gets the login page."""
    introspection = Answer.json(session if session is not None else {"active": True, "user": "bench", "roles": []})
    registered = Answer.text("registered")
    login = Answer(body=LOGIN_PAGE, content_type="text/html")

    def behave(received: Received) -> Answer:
        if received.method != "POST":
            return login
        return registered if received.path.startswith("/register") else introspection

    return behave


def identity(n: int) -> dict:
    """The user ``by_token`` reports for the tokens numbered ``n``."""
    return {"id": n, "name": f"user-{n}"}


def by_token(received: Received) -> Answer:
    """A central service that misbehaves on request. Registrations (any path
    starting with /register) get 200; every other request is an introspection
    answered according to its bearer token, "<kind>-<n>":

        user, cookie, second  200, active, the identity of user n
        slow                  the same after SLOW seconds
        give                  the same after GIVE seconds
        fivehundred           HTTP 500 with an active session of user n
        late                  the same as user after TOO_LATE seconds
        reset                 part of the answer, then a connection reset
        garbage               bytes that are not HTTP
        silent                closes without answering
        badjson               a body that is not JSON
        array                 a JSON array
        inactive              "active": false
        stringtrue            "active": "true"
        (anything else)       404
    """
    if received.path.startswith("/register"):
        return Answer.text("registered")
    token = (received.header("authorization") or "").removeprefix("Bearer ")
    kind, _, number = token.partition("-")
    n = int(number) if number.isdigit() else 0
    active = {"active": True, "user": identity(n), "roles": [f"role-{n}"]}
    if kind in ("user", "cookie", "second"):
        return Answer.json(active)
    if kind == "slow":
        return Answer.json(active, delay=SLOW)
    if kind == "give":
        return Answer.json(active, delay=GIVE)
    if kind == "fivehundred":
        return Answer.json(active, status=500)
    if kind == "late":
        return Answer.json(active, delay=TOO_LATE)
    if kind == "reset":
        return Answer(body=b'{"active": true, "user": ' + b" " * 200, reset=True)
    if kind == "garbage":
        return Answer(raw=b"\x00\xffTHIS IS NOT HTTP\r\n\r\n\x16\x03\x01")
    if kind == "silent":
        return Answer(silent=True)
    if kind == "badjson":
        return Answer(body=b'{"active": true, "user": ')
    if kind == "array":
        return Answer.json([{"active": True}])
    if kind == "inactive":
        return Answer.json({"active": False, "user": identity(n)})
    if kind == "stringtrue":
        return Answer.json({"active": "true", "user": identity(n)})
    return Answer.json({"error": "unknown token"}, status=404)


BEHAVIOURS: dict[str, Callable[[], AnswerSource]] = {
    "neutral": lambda: Answer.json({}),
    "stuck": lambda: Answer(never=True),
    "central": central_service,
    "tokens": lambda: by_token,
}


# --------------------------------------------------------------------------
# The server.


class _Closed(Exception):
    """The client closed or sent something that is not an HTTP request."""


async def _read_request(reader: asyncio.StreamReader) -> Received:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
        raise _Closed from error
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise _Closed
    method, target, version = parts
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            raise _Closed
        headers.append((name, value.strip()))
    received = Received(method, target, headers, version=version)
    if (received.header("transfer-encoding") or "").lower() == "chunked":
        received.body = await _read_chunked(reader)
    else:
        length = received.header("content-length")
        if length:
            if not length.isdigit():
                raise _Closed
            received.body = await reader.readexactly(int(length))
    return received


async def _read_chunked(reader: asyncio.StreamReader) -> bytes:
    body = bytearray()
    while True:
        size_line = await reader.readuntil(b"\r\n")
        size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
        if size == 0:
            while await reader.readuntil(b"\r\n") != b"\r\n":  # trailers
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        await reader.readexactly(2)


def _wants_close(received: Received) -> bool:
    connection = (received.header("connection") or "").lower()
    if received.version == "HTTP/1.0":
        return connection != "keep-alive"
    return connection == "close"


class FakeCentral:
    """The fake central service: configure with ``answer``, read ``requests``
    and ``stats()``. Used as a context manager it serves from a thread of its
    own on a free loopback port; ``serve()`` runs it on the caller's loop."""

    def __init__(self, answer: AnswerSource | None = None, *, record: bool = True, log=None):
        self._lock = threading.Lock()
        self._release = threading.Event()
        self._initial = answer if answer is not None else Answer.json({})
        self._default: AnswerSource = self._initial
        self._answers: dict[str, AnswerSource] = {}
        self._record = record
        self._log = log  # a text file: one JSON line per request received
        self.requests: list[Received] = []
        self._count = 0
        self._opened = 0
        self._open = 0
        self._peak = 0
        self.port: int | None = None
        self.control_port: int | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: asyncio.base_events.Server | None = None
        self._thread: threading.Thread | None = None
        self._writers: set[asyncio.StreamWriter] = set()

    # ------------------------------------------------------------ configuring

    def url(self, path: str = "/") -> str:
        return f"http://{LOOPBACK}:{self.port}{path}"

    def answer(self, answer: AnswerSource, path: str | None = None) -> None:
        """Answer requests for ``path`` (every path when None) with ``answer``:
        an ``Answer``, or a callable that builds one (or an awaitable of one)
        from the ``Received`` request."""
        with self._lock:
            if path is None:
                self._answers.clear()
                self._default = answer
            else:
                self._answers[path] = answer

    def reset(self) -> None:
        """Forget what was received and configured; counters start again from
        the connections open now."""
        with self._lock:
            self.requests.clear()
            self._answers.clear()
            self._default = self._initial
            self._release.clear()
            self._reset_counters()

    def _reset_counters(self) -> None:
        self._count = 0
        self._opened = 0
        self._peak = self._open

    def release(self) -> None:
        """Let every delayed answer go out now (and later ones at once, until ``reset``)."""
        self._release.set()

    # ---------------------------------------------------------------- reading

    @property
    def open_connections(self) -> int:
        with self._lock:
            return self._open

    def stats(self) -> dict:
        with self._lock:
            return {
                "requests": self._count,
                "connections_opened": self._opened,
                "open_connections": self._open,
                "peak_connections": self._peak,
            }

    # ---------------------------------------------------------------- serving

    async def serve(self, port: int = 0, sock: socket.socket | None = None) -> asyncio.base_events.Server:
        """Start serving on the running loop; the caller owns the returned server."""
        self._loop = asyncio.get_running_loop()
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((LOOPBACK, port))
        self._server = await asyncio.start_server(self._connection, sock=sock, backlog=1024, limit=HEAD_LIMIT)
        self.port = self._server.sockets[0].getsockname()[1]
        return self._server

    async def serve_control(self) -> asyncio.base_events.Server:
        """Serve the counters on another free loopback port (``control_port``)."""
        server = await asyncio.start_server(self._control, LOOPBACK, 0, limit=HEAD_LIMIT)
        self.control_port = server.sockets[0].getsockname()[1]
        return server

    def start(self) -> "FakeCentral":
        """Serve from a daemon thread with an event loop of its own."""
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(self.serve())
            except BaseException as error:  # noqa: BLE001 - handed to the starting thread
                failure.append(error)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="fake-central", daemon=True)
        self._thread.start()
        ready.wait(30)
        if failure:
            raise failure[0]
        if self.port is None:
            raise RuntimeError("the fake central service did not start")
        return self

    def close(self) -> None:
        self._release.set()
        loop, server = self._loop, self._server
        if self._thread is None or loop is None:
            return

        async def stop() -> None:
            # Closing the transports ends each connection's read, so every
            # connection task finishes on its own (cancelled stream tasks
            # make asyncio log errors).
            if server is not None:  # None while down()
                server.close()
            for writer in list(self._writers):
                writer.transport.abort()
            await asyncio.sleep(0.05)

        with contextlib.suppress(Exception):
            asyncio.run_coroutine_threadsafe(stop(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        self._thread.join(10)
        self._thread = None

    def down(self) -> None:
        """Stop listening and drop every connection: connecting is refused
        until ``up()``. Requests already waiting on a delay end unanswered."""
        loop, server = self._loop, self._server
        if self._thread is None or loop is None or server is None:
            raise RuntimeError("down() needs a central service started with start() or a with block")

        async def stop() -> None:
            server.close()
            for writer in list(self._writers):
                writer.transport.abort()
            await server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), loop).result(10)
        self._server = None

    def up(self) -> None:
        """Listen again on the same port after ``down()``."""
        if self._loop is None or self._thread is None or self.port is None:
            raise RuntimeError("up() needs a central service started with start() or a with block")
        if self._server is not None:
            return
        asyncio.run_coroutine_threadsafe(self.serve(self.port), self._loop).result(10)

    def __enter__(self) -> "FakeCentral":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # ------------------------------------------------------------- internals

    def _choose(self, received: Received) -> AnswerSource:
        with self._lock:
            self._count += 1
            if self._record:
                self.requests.append(received)
            if self._log is not None:
                self._log.write(received.to_json() + "\n")
            return self._answers.get(received.path, self._default)

    async def _wait_for_release(self, delay: float) -> None:
        # Polled rather than awaited on an asyncio event: release() comes from
        # another thread, and a delay must end at once when it does.
        deadline = time.monotonic() + delay
        while not self._release.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            await asyncio.sleep(min(left, 0.01))

    def _connection_opened(self) -> None:
        with self._lock:
            self._opened += 1
            self._open += 1
            self._peak = max(self._peak, self._open)

    def _connection_closed(self) -> None:
        with self._lock:
            self._open -= 1

    async def _control(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        # On a port of its own, so that asking for the counters never shows in them.
        try:
            while True:
                received = await _read_request(reader)
                if received.method == "POST":
                    with self._lock:
                        self.requests.clear()
                        self._reset_counters()
                close = _wants_close(received)
                writer.write(Answer.json(self.stats()).encode(close=close))
                await writer.drain()
                if close:
                    return
        except (_Closed, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, OSError):
            return
        finally:
            with contextlib.suppress(Exception):
                writer.close()

    async def _connection(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._connection_opened()
        self._writers.add(writer)
        try:
            while True:
                received = await _read_request(reader)
                answer = self._choose(received)
                if callable(answer):
                    answer = answer(received)
                if inspect.isawaitable(answer):
                    answer = await answer
                if answer.never:
                    # Costs nothing while it waits: the read ends when the client gives up.
                    while await reader.read(65536):
                        pass
                    return
                if answer.delay and not self._release.is_set():
                    await self._wait_for_release(answer.delay)
                if answer.silent:
                    return
                if answer.raw is not None:
                    writer.write(answer.raw)
                    await writer.drain()
                    return
                if answer.reset:
                    writer.write(answer.encode(close=False, head_only=True) + answer.body[: max(1, len(answer.body) // 2)])
                    await writer.drain()
                    # SO_LINGER 0: closing sends RST instead of an orderly FIN.
                    raw_socket = writer.get_extra_info("socket")
                    raw_socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                close = answer.close or _wants_close(received)
                writer.write(answer.encode(close=close, head_only=received.method == "HEAD"))
                await writer.drain()
                if close:
                    return
        except (_Closed, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, OSError):
            return
        finally:
            self._writers.discard(writer)
            self._connection_closed()
            with contextlib.suppress(Exception):
                writer.close()


def unused_url(path: str = "/") -> str:
    """A loopback URL on which nothing listens (connections are refused)."""
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        port = sock.getsockname()[1]
    return f"http://{LOOPBACK}:{port}{path}"


def remote_stats(control_port: int, *, reset: bool = False, timeout: float = 10.0) -> dict:
    """The counters of a fake central service in another process, asked at its
    control port (and, with ``reset``, started again)."""
    import http.client

    connection = http.client.HTTPConnection(LOOPBACK, control_port, timeout=timeout)
    try:
        connection.request("POST" if reset else "GET", "/", headers={"Connection": "close"})
        return jsonlib.loads(connection.getresponse().read())
    finally:
        connection.close()


# --------------------------------------------------------------------------
# As a process of its own.


async def _serve_until_stopped(central: FakeCentral, port: int, port_file: str | None) -> None:
    server = await central.serve(port)
    control = await central.serve_control()
    print("PORT", central.port, flush=True)
    print("CONTROL", central.control_port, flush=True)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(central.port))
        os.replace(port_file + ".tmp", port_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server, control:
        await stop.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--behaviour", choices=sorted(BEHAVIOURS), default="central")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the port here (atomically) once serving")
    parser.add_argument("--log", help="append each request received here as a JSON line")
    parser.add_argument("--uvloop", action="store_true", help="serve on uvloop's event loop")
    args = parser.parse_args(argv)

    with contextlib.ExitStack() as stack:
        log = stack.enter_context(open(args.log, "a", buffering=1, encoding="utf-8")) if args.log else None
        central = FakeCentral(BEHAVIOURS[args.behaviour](), record=False, log=log)
        if args.uvloop:
            import uvloop

            uvloop.run(_serve_until_stopped(central, args.port, args.port_file))
        else:
            asyncio.run(_serve_until_stopped(central, args.port, args.port_file))
    return 0


if __name__ == "__main__":
    sys.exit(main())
