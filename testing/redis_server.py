"""Debian's redis-server on a free loopback port, for the tests and the
fleet benchmark: no persistence (``--save ""``, ``--appendonly no``), its
files in a folder the caller gives, ended by its pid.

    with RedisServer(tmp_path) as redis:
        ... redis.url ... redis.stop() ... redis.start() ...
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import time

LOOPBACK = "127.0.0.1"


def available() -> bool:
    return shutil.which("redis-server") is not None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


class RedisServer:
    """``stop()`` ends the server by its pid; ``start()`` brings it back on
    the same port, empty, as a restarted cache without persistence is."""

    def __init__(self, directory) -> None:
        self.binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.directory = str(directory)
        self.port = _free_port()
        self.process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"redis://{LOOPBACK}:{self.port}/0"

    def start(self) -> "RedisServer":
        self.process = subprocess.Popen(
            [self.binary, "--port", str(self.port), "--bind", LOOPBACK, "--save", "", "--appendonly", "no",
             "--dir", self.directory, "--daemonize", "no", "--loglevel", "warning"],
            stdout=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 15
        while not self.answers():
            if time.monotonic() >= deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("redis-server did not start")
            time.sleep(0.02)
        return self

    def answers(self) -> bool:
        try:
            return self.command("PING").startswith(b"+PONG")
        except OSError:
            return False

    def command(self, *words: str | bytes) -> bytes:
        """One command; its answer as the server writes it (one read)."""
        parts = [w.encode() if isinstance(w, str) else w for w in words]
        request = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
        with socket.create_connection((LOOPBACK, self.port), timeout=5) as sock:
            sock.sendall(request)
            return sock.recv(1 << 20)

    def stop(self) -> None:
        process, self.process = self.process, None
        if process is None:
            return
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)

    def __enter__(self) -> "RedisServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
