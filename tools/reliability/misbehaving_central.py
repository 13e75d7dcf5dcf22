"""A misbehaving central authentication service, for the load and fault checks.

    python tools/reliability/misbehaving_central.py --port-file PATH --log PATH

A raw asyncio HTTP server on a free 127.0.0.1 port (written to the port
file). Registrations (any path starting with /register) get 200. Every other
request is an introspection, answered according to its bearer token,
"<kind>-<n>":

    user, cookie, second  200, active, the identity of user n
    slow, give            the same after SLOW seconds
    fivehundred           HTTP 500 with an active session of user n
    late                  the same after TOO_LATE seconds (past the guard's time-out)
    reset                 part of the head, then a connection reset
    garbage               bytes that are not HTTP
    silent                closes without answering
    badjson               a body that is not JSON
    array                 a JSON array
    inactive              "active": false
    stringtrue            "active": "true"

Each request received is logged as one JSON line (method, target, headers).
It runs in a process of its own so that a busy test process cannot slow its
answers past the guard's time-out.
"""

import argparse
import asyncio
import contextlib
import json
import os
import signal
import socket
import struct

SLOW = 0.6
TOO_LATE = 3.6


def identity(n: int) -> dict:
    return {"id": n, "name": f"user-{n}"}


class CentralService:
    def __init__(self, log):
        self.log = log

    async def handle(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            self.log.write(json.dumps({"method": method, "target": target, "headers": headers}) + "\n")
            if target.startswith("/register"):
                await answer(writer, 200, b"registered", "text/plain")
                return
            token = headers.get("authorization", "").removeprefix("Bearer ")
            kind, _, number = token.partition("-")
            await behave(writer, kind, int(number) if number.isdigit() else 0)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()


async def behave(writer, kind, n):
    active = {"active": True, "user": identity(n), "roles": [f"role-{n}"]}
    if kind in ("user", "cookie", "second"):
        await answer(writer, 200, active)
    elif kind in ("slow", "give"):
        await asyncio.sleep(SLOW)
        await answer(writer, 200, active)
    elif kind == "fivehundred":
        await answer(writer, 500, active)
    elif kind == "late":
        await asyncio.sleep(TOO_LATE)
        await answer(writer, 200, active)
    elif kind == "reset":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"act")
        await writer.drain()
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
    elif kind == "garbage":
        writer.write(b"\x00\xffTHIS IS NOT HTTP\r\n\r\n\x16\x03\x01")
        await writer.drain()
    elif kind == "silent":
        pass
    elif kind == "badjson":
        await answer(writer, 200, b'{"active": true, "user": ', "application/json")
    elif kind == "array":
        await answer(writer, 200, [{"active": True}])
    elif kind == "inactive":
        await answer(writer, 200, {"active": False, "user": identity(n)})
    elif kind == "stringtrue":
        await answer(writer, 200, {"active": "true", "user": identity(n)})
    else:
        await answer(writer, 404, {"error": "unknown token"})


async def answer(writer, status, body, content_type="application/json"):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    head = f"HTTP/1.1 {status} X\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    writer.write(head.encode() + body)
    await writer.drain()


async def serve(port_file: str, log_path: str) -> None:
    with open(log_path, "w", buffering=1) as log:
        central = CentralService(log)
        server = await asyncio.start_server(central.handle, "127.0.0.1", 0, backlog=1024)
        stop = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.sockets[0].getsockname()[1]))
        os.replace(port_file + ".tmp", port_file)
        async with server:
            await stop.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    asyncio.run(serve(args.port_file, args.log))


if __name__ == "__main__":
    main()
