"""Fallback HTTP load generator, used only when wrk cannot be installed.

A closed-loop generator like wrk: N keep-alive connections, each sending the
next request as soon as the previous answer is read, for a fixed duration.
Raw asyncio streams rather than an HTTP client library, so that the generator
spends as little CPU per request as Python allows. With --unique-token every
request carries a bearer token never sent before. Prints one JSON line:
{"requests", "seconds", "non_2xx_3xx", "errors", "latency_sum"}.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import os
import sys
import time
import urllib.parse


async def _connection(host, port, make_request, deadline, totals):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        totals["errors"] += 1
        return
    try:
        while time.monotonic() < deadline:
            sent = time.monotonic()
            writer.write(make_request())
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head[9:12])
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if length:
                await reader.readexactly(length)
            totals["requests"] += 1
            totals["latency_sum"] += time.monotonic() - sent
            if not 200 <= status < 400:
                totals["non_2xx_3xx"] += 1
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        totals["errors"] += 1
    finally:
        writer.close()


async def run(url: str, connections: int, seconds: float, headers: dict[str, str], unique_token: bool = False) -> dict:
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    lines = [f"GET {target} HTTP/1.1", f"Host: {parts.netloc}"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    request = ("\r\n".join(lines) + "\r\n").encode()
    counter = itertools.count()
    run_id = os.getpid()

    def make_request() -> bytes:
        if not unique_token:
            return request + b"\r\n"
        return request + f"Authorization: Bearer u-{run_id}-{next(counter)}\r\n\r\n".encode()
    totals = {"requests": 0, "non_2xx_3xx": 0, "errors": 0, "latency_sum": 0.0}
    start = time.monotonic()
    deadline = start + seconds
    await asyncio.gather(
        *(_connection(parts.hostname, parts.port, make_request, deadline, totals) for _ in range(connections))
    )
    totals["seconds"] = time.monotonic() - start
    return totals


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="closed-loop HTTP/1.1 load generator")
    parser.add_argument("url")
    parser.add_argument("-c", "--connections", type=int, default=8)
    parser.add_argument("-d", "--duration", type=float, default=2.0)
    parser.add_argument("-H", "--header", action="append", default=[], help="'Name: value'")
    parser.add_argument("--unique-token", action="store_true", help="a new bearer token in every request")
    args = parser.parse_args(argv)
    headers = dict(h.split(": ", 1) for h in args.header)
    print(json.dumps(asyncio.run(run(args.url, args.connections, args.duration, headers, args.unique_token))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
