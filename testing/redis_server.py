"""Debian's redis-server on a free loopback port, for the tests and the
fleet benchmark: no persistence (``--save ""``, ``--appendonly no``), its
files in a folder the caller gives, ended by its pid. With ``tls`` (a
``trustme.CA``) it speaks TLS only, with a certificate for 127.0.0.1 from
that authority.

    with RedisServer(tmp_path) as redis:
        ... redis.url ... redis.stop() ... redis.start() ...
"""

from __future__ import annotations

import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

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

    def __init__(self, directory, tls=None) -> None:
        self.binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        self.directory = str(directory)
        self.port = _free_port()
        self.process: subprocess.Popen | None = None
        self.tls_options: list[str] = []
        self.client_context: ssl.SSLContext | None = None
        if tls is not None:
            folder = Path(directory)
            issued = tls.issue_cert(LOOPBACK)
            tls.cert_pem.write_to_path(str(folder / "ca.pem"))
            issued.private_key_pem.write_to_path(str(folder / "key.pem"))
            issued.cert_chain_pems[0].write_to_path(str(folder / "cert.pem"))
            self.ca_file = str(folder / "ca.pem")
            self.tls_options = ["--tls-port", str(self.port), "--tls-cert-file", str(folder / "cert.pem"),
                                "--tls-key-file", str(folder / "key.pem"), "--tls-ca-cert-file", self.ca_file,
                                "--tls-auth-clients", "no"]
            self.client_context = ssl.create_default_context(cafile=self.ca_file)

    @property
    def url(self) -> str:
        if self.client_context is not None:
            return f"rediss://{LOOPBACK}:{self.port}/0?ssl_ca_certs={self.ca_file}"
        return f"redis://{LOOPBACK}:{self.port}/0"

    def start(self) -> "RedisServer":
        port = ["--port", "0", *self.tls_options] if self.tls_options else ["--port", str(self.port)]
        self.process = subprocess.Popen(
            [self.binary, *port, "--bind", LOOPBACK, "--save", "", "--appendonly", "no",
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
        with socket.create_connection((LOOPBACK, self.port), timeout=5) as plain:
            sock = self.client_context.wrap_socket(plain, server_hostname=LOOPBACK) if self.client_context else plain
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
