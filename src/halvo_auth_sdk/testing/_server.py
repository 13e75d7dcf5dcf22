"""A scriptable stand-in for the central authentication service, on 127.0.0.1.

A small HTTP/1.1 server on asyncio that

* answers each request as configured: any status, headers and body, after a
  delay (cut short by ``release()``), with a connection reset in the middle
  of the answer, with bytes that are not HTTP, by closing without a word, or
  never (``Answer(never=True)``: the request is read and nothing comes back);
  an answer may also be a callable that builds it from the request, so one
  server can behave differently per path or per token;
* records what it receives (method, target, headers as sent, body), in memory
  or as JSON lines in a log file;
* counts requests, connections opened, connections open now and the most
  connections open at once, so a caller can see whether a guard reuses its
  connections and how many it holds;
* can go down (``down()``: it stops listening and drops every connection, so
  new ones are refused) and come back on the same port (``up()``), as a
  central service that restarts does.

Keep-alive is honoured, as a real central service would. ``FakeCentral`` in
this package scripts it as a well-behaved central service with users and
tokens; the project's own tests, benchmarks and reliability checks script it
directly::

    with ScriptedCentral(Answer.json({"active": True})) as central:
        ... central.url("/introspect") ... central.requests ... central.stats()
"""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import json as jsonlib
import socket
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Callable, Union

LOOPBACK = "127.0.0.1"
HEAD_LIMIT = 1 << 20  # a request head larger than this closes the connection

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


AnswerSource = Union[Answer, Callable[[Received], object]]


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


class ScriptedCentral:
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

    def start(self) -> "ScriptedCentral":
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

    def down(self) -> None:
        """Stop listening and drop every connection: connecting is refused
        until ``up()``. Requests already waiting on a delay end unanswered."""
        loop, server = self._loop, self._server
        if self._thread is None or loop is None:
            raise RuntimeError("down() needs a central service started with start() or a with block")
        if server is None:
            return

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

    def __enter__(self) -> "ScriptedCentral":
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
