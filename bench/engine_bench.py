#!/usr/bin/env python3
"""The introspection engine in process, against a fast loopback peer.

The peer runs in a child process (a minimal asyncio protocol answering every
request with the same small JSON object), so the CPU time measured here is the
client's alone: ``time.process_time`` of this process per introspection.

Measured:

* client CPU per introspection, one at a time and 64 at a time (distinct
  tokens, cache off), on asyncio and on uvloop; beside it a pooled
  ``httpx.AsyncClient`` (what a user would otherwise pick) and, as the floor,
  a minimal keep-alive client in plain Python on asyncio's transports that
  does nothing but send and decode;
* 1,000 concurrent introspections of one token: how many reach the peer;
* 10,000 random tokens at once, five rounds, ``max_introspections`` = 100:
  the most connections open at the peer at any time, and this process's
  resident memory after each round;
* the cost of a cache hit: ``engine.cached(token)`` and an awaited
  ``engine.introspect(token)`` answered from the cache.

Prints a table and writes the figures as JSON with ``--json PATH``.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import secrets
import socket
import statistics
import subprocess
import sys
import time

LOOPBACK = "127.0.0.1"
ANSWER = json.dumps({"active": True, "user": {"id": 7, "name": "bench"}, "roles": ["reader", "writer"]}).encode()

# --------------------------------------------------------------------------
# The peer (child process).


def serve_peer(port_out) -> None:
    response = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(ANSWER),
        ANSWER,
    )
    counters = {"connections": 0, "open": 0, "most_open": 0, "requests": 0}

    class Peer(asyncio.Protocol):
        # Only connections that introspect are counted, not the bench's
        # control connections.
        def connection_made(self, transport):
            self.transport = transport
            self.buffer = b""
            self.counted = False

        def data_received(self, data):
            self.buffer += data
            while True:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                head, self.buffer = self.buffer[:end], self.buffer[end + 4 :]
                if head.startswith(b"GET /stats"):
                    body = json.dumps(counters).encode()
                    self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                elif head.startswith(b"GET /reset"):
                    counters.update(connections=0, most_open=0, requests=0)
                    self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
                else:
                    if not self.counted:
                        self.counted = True
                        counters["connections"] += 1
                        counters["open"] += 1
                        counters["most_open"] = max(counters["most_open"], counters["open"])
                    counters["requests"] += 1
                    self.transport.write(response)

        def connection_lost(self, exc):
            if self.counted:
                counters["open"] -= 1

    async def main():
        server = await asyncio.get_running_loop().create_server(Peer, LOOPBACK, 0, backlog=4096)
        port_out.write(f"{server.sockets[0].getsockname()[1]}\n")
        port_out.flush()
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent closes stdin
        server.close()

    try:
        import uvloop

        uvloop.run(main())
    except ImportError:
        asyncio.run(main())


class PeerProcess:
    def __enter__(self):
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--peer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.port = int(self.process.stdout.readline())
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}/introspect"

    def settle(self) -> None:
        """Waits until every connection of an earlier measurement is closed at
        the peer, then starts its counters again."""
        for _ in range(500):
            if self.control("stats")["open"] == 0:
                break
            time.sleep(0.01)
        self.control("reset")

    def control(self, what: str) -> dict:
        with socket.create_connection((LOOPBACK, self.port), timeout=10) as sock:
            sock.sendall(f"GET /{what} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
                data += sock.recv(65536)
        return json.loads(data.split(b"\r\n\r\n", 1)[1])


# --------------------------------------------------------------------------
# Measurements.


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def new_loop(kind: str):
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


async def cpu_per_call(introspect, count: int, width: int) -> float:
    """Microseconds of this process's CPU per introspection, ``width`` at a time."""
    tokens = [secrets.token_urlsafe(24) for _ in range(count)]
    for token in tokens[:200]:  # warm the connections
        await introspect(token)
    gc.collect()
    start = time.process_time()
    for i in range(0, count, width):
        await asyncio.gather(*(introspect(t) for t in tokens[i : i + width]))
    return (time.process_time() - start) / count * 1e6


class _MinimalClient(asyncio.Protocol):
    """The floor: a keep-alive client in plain Python that only finds the
    Content-Length and decodes the JSON (no deadline, no single-flight, no
    bound, no checks)."""

    def __init__(self):
        self.waiter = None
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            return
        length = int(self.buffer[:end].lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        if len(self.buffer) < end + 4 + length:
            return
        body, self.buffer = self.buffer[end + 4 : end + 4 + length], self.buffer[end + 4 + length :]
        self.waiter.set_result(json.loads(body))


def minimal_client_cpu(port: int, count: int, rounds: int) -> dict:
    async def main():
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.create_connection(_MinimalClient, LOOPBACK, port)

        async def introspect(token):
            protocol.waiter = loop.create_future()
            transport.write(
                b"POST /introspect HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode()
                + b"\r\nX-Client-Id: a\r\nX-Client-Secret: b\r\nContent-Length: 0\r\n\r\n"
            )
            return await protocol.waiter

        figures = [await cpu_per_call(introspect, count, 1) for _ in range(rounds)]
        transport.close()
        return figures

    figures = asyncio.run(main())
    return {"median_us": statistics.median(figures), "rounds_us": figures}


def engine_cpu(url: str, loop_kind: str, count: int, width: int, rounds: int) -> dict:
    from halvo_auth_sdk._introspect import Engine

    async def main():
        engine = Engine(url, "bench-client", "bench-secret")
        figures = [await cpu_per_call(engine.introspect, count, width) for _ in range(rounds)]
        await engine.aclose()
        return figures

    loop = new_loop(loop_kind)
    try:
        figures = loop.run_until_complete(main())
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    return {"median_us": statistics.median(figures), "rounds_us": figures}


def httpx_cpu(url: str, count: int, width: int, rounds: int) -> dict | None:
    try:
        import httpx
    except ImportError:
        return None

    async def main():
        async with httpx.AsyncClient(timeout=3.0, limits=httpx.Limits(max_connections=100)) as client:

            async def introspect(token):
                response = await client.post(url, headers={"Authorization": "Bearer " + token})
                return response.json()

            return [await cpu_per_call(introspect, count, width) for _ in range(rounds)]

    figures = asyncio.run(main())
    return {"median_us": statistics.median(figures), "rounds_us": figures}


def one_token_many_waiters(url: str, peer: PeerProcess, waiters: int) -> dict:
    from halvo_auth_sdk._introspect import Engine

    async def main():
        engine = Engine(url, "bench-client", "bench-secret")
        answers = await asyncio.gather(*(engine.introspect("one-token") for _ in range(waiters)))
        stats = engine.stats()
        await engine.aclose()
        return answers, stats

    peer.settle()
    answers, stats = asyncio.run(main())
    seen = peer.control("stats")
    return {
        "waiters": waiters,
        "answers": len(answers),
        "introspections_sent": stats["introspections"],
        "requests_at_peer": seen["requests"],
    }


def random_token_flood(url: str, peer: PeerProcess, tokens: int, rounds: int, bound: int) -> dict:
    from halvo_auth_sdk._introspect import Engine

    async def main():
        engine = Engine(url, "bench-client", "bench-secret", max_introspections=bound, timeout=30)
        memory = [rss_mib()]
        most_open = 0
        failures = 0
        for _ in range(rounds):
            results = await asyncio.gather(
                *(engine.introspect(secrets.token_urlsafe(24)) for _ in range(tokens)), return_exceptions=True
            )
            failures += sum(isinstance(r, BaseException) for r in results)
            del results
            gc.collect()
            memory.append(rss_mib())
            most_open = max(most_open, peer.control("stats")["most_open"])
        await engine.aclose()
        return memory, most_open, failures

    peer.settle()
    memory, most_open, failures = asyncio.run(main())
    return {
        "tokens_per_round": tokens,
        "rounds": rounds,
        "max_introspections": bound,
        "most_connections_open_at_peer": most_open,
        "failures": failures,
        "rss_mib_after_each_round": [round(m, 1) for m in memory],
    }


def cache_hits(url: str, calls: int) -> dict:
    from halvo_auth_sdk._introspect import Engine

    async def main():
        engine = Engine(url, "bench-client", "bench-secret", cache_ttl=600)
        await engine.introspect("cached-token")
        cached = engine.cached
        gc.collect()
        gc.disable()
        samples = []
        for _ in range(7):
            start = time.perf_counter_ns()
            for _ in range(calls):
                cached("cached-token")
            samples.append((time.perf_counter_ns() - start) / calls)
        miss = engine.cached
        miss_samples = []
        for _ in range(7):
            start = time.perf_counter_ns()
            for _ in range(calls):
                miss("absent-token")
            miss_samples.append((time.perf_counter_ns() - start) / calls)
        awaited = []
        for _ in range(7):
            start = time.perf_counter_ns()
            for _ in range(calls // 10):
                await engine.introspect("cached-token")
            awaited.append((time.perf_counter_ns() - start) / (calls // 10))
        gc.enable()
        await engine.aclose()
        return statistics.median(samples), statistics.median(miss_samples), statistics.median(awaited)

    hit, miss, awaited = asyncio.run(main())
    return {"cached_hit_ns": round(hit), "cached_miss_ns": round(miss), "awaited_introspect_hit_ns": round(awaited)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", metavar="PATH", help="write the figures here as JSON")
    parser.add_argument("--quick", action="store_true", help="fewer calls (a smoke run)")
    parser.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.peer:
        serve_peer(sys.stdout)
        return 0

    count, rounds = (2000, 2) if args.quick else (10000, 5)
    flood_tokens, flood_rounds = (2000, 2) if args.quick else (10000, 5)
    results: dict = {"python": sys.version.split()[0]}
    with PeerProcess() as peer:
        url = peer.url()
        for loop_kind in ("asyncio", "uvloop"):
            for width in (1, 64):
                results[f"engine_cpu_{loop_kind}_x{width}"] = engine_cpu(url, loop_kind, count, width, rounds)
        results["minimal_python_client_cpu_asyncio_x1"] = minimal_client_cpu(peer.port, count, rounds)
        for width in (1, 64):
            reference = httpx_cpu(url, max(200, count // 10), width, max(2, rounds // 2))
            if reference:
                results[f"pooled_httpx_cpu_x{width}"] = reference
        results["one_token_1000_waiters"] = one_token_many_waiters(url, peer, 1000)
        results["random_token_flood"] = random_token_flood(url, peer, flood_tokens, flood_rounds, 100)
        results["cache"] = cache_hits(url, 20000 if args.quick else 200000)

    print(f"introspection engine, Python {results['python']}, client CPU per introspection (target <= 60 us)")
    for key, value in results.items():
        if key.endswith(tuple(f"_x{w}" for w in (1, 64))):
            print(f"  {key:<32} {value['median_us']:8.1f} us   rounds: {', '.join(f'{r:.1f}' for r in value['rounds_us'])}")
    single = results["one_token_1000_waiters"]
    print(
        f"1,000 concurrent introspections of one token: {single['introspections_sent']} sent, "
        f"{single['requests_at_peer']} at the peer"
    )
    flood = results["random_token_flood"]
    print(
        f"{flood['rounds']} x {flood['tokens_per_round']:,} random tokens, max_introspections={flood['max_introspections']}: "
        f"at most {flood['most_connections_open_at_peer']} connections open at the peer, {flood['failures']} failures, "
        f"RSS MiB {flood['rss_mib_after_each_round']}"
    )
    cache = results["cache"]
    print(
        f"cache: cached() hit {cache['cached_hit_ns']} ns, miss {cache['cached_miss_ns']} ns; "
        f"awaited introspect() answered from the cache {cache['awaited_introspect_hit_ns']} ns"
    )
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)
            out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
