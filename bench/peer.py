"""A minimal central authentication service for the benchmarks.

A raw asyncio HTTP/1.1 server, so that the central side costs as little as
possible and the measured time is the guarded service's own: every POST (token
introspection, service registration) is answered at once with an active
session, every GET (the login page) with a tiny HTML page. Keep-alive is
honoured; the guards open one connection per introspection anyway.

Run it as a program to serve on 127.0.0.1: it prints "PORT <n>" once it listens.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import signal
import sys

ANSWER = json.dumps({"active": True, "user": "bench", "roles": []}).encode()
LOGIN_PAGE = b"<!doctype html><title>login</title>"


def _response(status: bytes, content_type: bytes, body: bytes, close: bool) -> bytes:
    head = (
        b"HTTP/1.1 " + status + b"\r\n"
        b"content-type: " + content_type + b"\r\n"
        b"content-length: " + str(len(body)).encode() + b"\r\n"
    )
    if close:
        head += b"connection: close\r\n"
    return head + b"\r\n" + body


async def _serve_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                return
            lines = head.split(b"\r\n")
            method = lines[0].split(b" ", 1)[0]
            length = 0
            close = False
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value.strip() or b"0")
                elif name == b"connection" and value.strip().lower() == b"close":
                    close = True
            if length:
                await reader.readexactly(length)
            if method == b"POST":
                writer.write(_response(b"200 OK", b"application/json", ANSWER, close))
            else:
                writer.write(_response(b"200 OK", b"text/html", LOGIN_PAGE, close))
            await writer.drain()
            if close:
                return
    except (ConnectionError, asyncio.IncompleteReadError):
        return
    finally:
        with contextlib.suppress(Exception):
            writer.close()


async def start_peer(host: str = "127.0.0.1", port: int = 0) -> asyncio.base_events.Server:
    """Start the peer on the running loop; the caller owns the returned server."""
    return await asyncio.start_server(_serve_connection, host, port, backlog=1024)


async def _main(port: int) -> None:
    server = await start_peer(port=port)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args(argv)
    asyncio.run(_main(args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
