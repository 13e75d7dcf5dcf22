"""Real network parts for the tests, all on 127.0.0.1.

* ``Peer``: a small HTTP server standing in for the central authentication
  service. It records every request it receives and answers as configured:
  any status and body, a delay, a connection reset in the middle of the
  answer. ``unused_url`` gives a URL on which nothing listens.
* ``serve``: runs an ASGI application under uvicorn in a background thread on
  a free port and stops it again.
"""

from __future__ import annotations

import contextlib
import json as jsonlib
import socket
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import uvicorn

LOOPBACK = "127.0.0.1"


@dataclass(frozen=True)
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    delay: float = 0.0  # seconds to wait before answering (cut short by Peer.release)
    reset: bool = False  # send the head and part of the body, then reset the connection

    @classmethod
    def json(cls, obj, status: int = 200, **kw) -> "Answer":
        return cls(status=status, body=jsonlib.dumps(obj).encode(), **kw)

    @classmethod
    def text(cls, text: str, status: int = 200, content_type="text/plain; charset=utf-8", **kw):
        return cls(status=status, body=text.encode(), content_type=content_type, **kw)


@dataclass
class Received:
    method: str
    target: str
    headers: list[tuple[str, str]]  # in the order received, names as sent
    body: bytes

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


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_PeerServer"

    def setup(self):
        super().setup()
        self.server.peer._connection_opened()

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.peer._connection_closed()

    def log_message(self, format, *args):  # keep test output clean
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        peer = self.server.peer
        received = Received(self.command, self.path, list(self.headers.items()), body)
        answer = peer._record(received)
        if answer.delay:
            peer._release.wait(answer.delay)
        head = [f"HTTP/1.1 {answer.status} {self.responses.get(answer.status, ('X',))[0]}"]
        if answer.content_type is not None:
            head.append(f"Content-Type: {answer.content_type}")
        head.append(f"Content-Length: {len(answer.body)}")
        raw_head = ("\r\n".join(head) + "\r\n\r\n").encode()
        if answer.reset:
            self.wfile.write(raw_head + answer.body[: max(1, len(answer.body) // 2)])
            self.wfile.flush()
            # SO_LINGER 0: closing sends RST instead of an orderly FIN.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.wfile.close()
            self.request.close()
            self.close_connection = True
            return
        self.wfile.write(raw_head + answer.body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class _PeerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # resets and client time-outs are expected
        pass


class Peer:
    """A recording HTTP peer on a free loopback port."""

    def __init__(self):
        self._lock = threading.Lock()
        self._release = threading.Event()
        self.requests: list[Received] = []
        self._answers: dict[str, Answer] = {}
        self._default = Answer.json({})
        self._open = 0
        self._server = _PeerServer((LOOPBACK, 0), _Handler)
        self._server.peer = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def url(self, path: str = "/") -> str:
        return f"http://{LOOPBACK}:{self.port}{path}"

    def answer(self, answer, path: str | None = None) -> None:
        """Answer requests for ``path`` (every path when None) with ``answer``:
        an ``Answer``, or a callable that builds one from the ``Received`` request."""
        with self._lock:
            if path is None:
                self._answers.clear()
                self._default = answer
            else:
                self._answers[path] = answer

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._answers.clear()
            self._default = Answer.json({})
            self._release.clear()

    def release(self) -> None:
        """Let every delayed answer go out now."""
        self._release.set()

    @property
    def open_connections(self) -> int:
        with self._lock:
            return self._open

    def _record(self, received: Received) -> Answer:
        with self._lock:
            self.requests.append(received)
            answer = self._answers.get(received.path, self._default)
        return answer(received) if callable(answer) else answer

    def _connection_opened(self):
        with self._lock:
            self._open += 1

    def _connection_closed(self):
        with self._lock:
            self._open -= 1

    def close(self) -> None:
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def unused_url(path: str = "/") -> str:
    """A loopback URL on which nothing listens (connections are refused)."""
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        port = sock.getsockname()[1]
    return f"http://{LOOPBACK}:{port}{path}"


def wait_until(predicate, timeout: float = 10.0, interval: float = 0.02) -> bool:
    """Poll ``predicate`` until it is true or ``timeout`` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


@dataclass
class Served:
    base_url: str
    server: uvicorn.Server
    thread: threading.Thread = field(repr=False)

    def url(self, path: str = "/") -> str:
        return self.base_url + path


@contextlib.contextmanager
def serve(app, *, lifespan: str = "on", startup_timeout: float = 15.0):
    """Serve ``app`` with uvicorn on a free 127.0.0.1 port in a background thread.

    Yields a ``Served``; the server is shut down (lifespan shutdown included)
    when the block ends. Raises RuntimeError when the server does not start.
    """
    # IPPROTO_TCP explicitly: asyncio turns TCP_NODELAY on only for sockets
    # created with it, and without it every keep-alive answer waits ~40 ms.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((LOOPBACK, 0))
    port = sock.getsockname()[1]
    config = uvicorn.Config(
        app,
        log_config=None,
        access_log=False,
        lifespan=lifespan,
        timeout_graceful_shutdown=3,
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        wait_until(lambda: server.started or not thread.is_alive(), timeout=startup_timeout)
        if not server.started:
            raise RuntimeError("uvicorn did not start")
        yield Served(f"http://{LOOPBACK}:{port}", server, thread)
    finally:
        server.should_exit = True
        thread.join(15)
        sock.close()
