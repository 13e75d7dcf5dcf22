#!/usr/bin/env python3
"""How many callers one stray answer can give another caller's identity.

A central service (or something in front of it) that sends one answer too
many on a keep-alive connection leaves that connection one answer behind:
every later exchange on it reads the answer of the one before. This script
measures how far that goes in the introspection engine.

The peer runs in a child process on 127.0.0.1 and answers each request with
``{"active": true, "sub": <the request's token>}``; the answer to one chosen
request (the ``--at``-th) is sent twice, the copy after ``delay`` (in the same
write, on the next loop iteration, or after a pause). The client sends
``--requests`` introspections at once, each with a token of its own, and
counts the answers whose ``sub`` is not the caller's token.

Bounded: a few hundred requests per trial, one short-lived peer per trial,
loopback only. Prints the worst count per delay and loop.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import subprocess
import sys

LOOPBACK = "127.0.0.1"

# The copy's delay: "same" writes it together with the answer, "soon" on the
# peer's next loop iteration, a number after that many seconds.
DELAYS = ["same", "soon", "0.0002", "0.001", "0.005", "0.02"]


def serve_peer(at: int, delay: str, latency: float) -> None:
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    seen = 0

    def answer_for(head: bytes) -> bytes:
        token = b""
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"authorization: bearer "):
                token = line[len(b"authorization: bearer ") :]
        body = json.dumps({"active": True, "sub": token.decode()}).encode()
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)

    class Peer(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.buffer = b""

        def data_received(self, data):
            nonlocal seen
            self.buffer += data
            while b"\r\n\r\n" in self.buffer:
                head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
                seen += 1
                raw = answer_for(head)
                if latency:
                    loop.call_later(latency, self.answer, raw, seen == at)
                else:
                    self.answer(raw, seen == at)

        def answer(self, raw, twice):
            if self.transport.is_closing():
                return
            if not twice:
                self.transport.write(raw)
            elif delay == "same":
                self.transport.write(raw + raw)
            else:
                self.transport.write(raw)
                write_copy = lambda t=self.transport, r=raw: None if t.is_closing() else t.write(r)  # noqa: E731
                if delay == "soon":
                    loop.call_soon(write_copy)
                else:
                    loop.call_later(float(delay), write_copy)

    server = loop.run_until_complete(loop.create_server(Peer, LOOPBACK, 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


async def trial(port: int, requests: int, workers: int) -> tuple[int, int]:
    from halvo_auth_sdk._introspect import Engine, IntrospectionError

    engine = Engine(f"http://{LOOPBACK}:{port}/introspect", "id", "secret", timeout=10)

    async def ask(i: int) -> str:
        token = f"token-{i}"
        try:
            answer = await engine.introspect(token)
        except IntrospectionError:
            return "failed"
        return "own" if answer.get("sub") == token else "other"

    # `workers` callers, each sending its share of the requests one after
    # another, as a service's clients do.
    async def worker(first: int) -> list[str]:
        return [await ask(i) for i in range(first, requests, workers)]

    try:
        outcomes = [o for share in await asyncio.gather(*(worker(w) for w in range(workers))) for o in share]
    finally:
        await engine.aclose()
    return outcomes.count("other"), outcomes.count("failed")


def run_trial(loop_kind: str, at: int, delay: str, latency: float, requests: int, workers: int) -> tuple[int, int]:
    peer = subprocess.Popen(
        [sys.executable, __file__, "--peer", "--at", str(at), "--delay", delay, "--latency", str(latency)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        port = int(peer.stdout.readline())
        factory = None
        if loop_kind == "uvloop":
            import uvloop

            factory = uvloop.new_event_loop
        with asyncio.Runner(loop_factory=factory) as runner:
            return runner.run(asyncio.wait_for(trial(port, requests, workers), 60))
    finally:
        peer.terminate()
        peer.wait(10)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--at", type=int, default=50, help="which request's answer is sent twice")
    parser.add_argument("--delay", default="soon", help=argparse.SUPPRESS)
    parser.add_argument("--latency", type=float, default=0.0, help=argparse.SUPPRESS)
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--workers", default="400,8", help="concurrent callers (comma-separated settings)")
    parser.add_argument("--latencies", default="0,0.002", help="the peer's answer latency in seconds (settings)")
    parser.add_argument("--repeat", type=int, default=3, help="trials per delay and loop")
    args = parser.parse_args()
    if args.peer:
        serve_peer(args.at, args.delay, args.latency)
        return

    print(f"{args.requests} introspections (distinct tokens), answer #{args.at} sent twice; worst of {args.repeat} trials")
    print(f"{'loop':8} {'callers':>7} {'latency':>8} {'copy sent':>10} {'misattributed':>14} {'failed':>7}")
    worst_overall = 0
    for loop_kind in ("asyncio", "uvloop"):
        for workers in (int(w) for w in args.workers.split(",")):
            for latency in (float(x) for x in args.latencies.split(",")):
                for delay in DELAYS:
                    results = [
                        run_trial(loop_kind, args.at, delay, latency, args.requests, workers)
                        for _ in range(args.repeat)
                    ]
                    worst = max(r[0] for r in results)
                    failed = max(r[1] for r in results)
                    worst_overall = max(worst_overall, worst)
                    label = delay if delay in ("same", "soon") else f"+{float(delay) * 1000:g} ms"
                    print(
                        f"{loop_kind:8} {workers:>7} {latency * 1000:>6g}ms {label:>10} {worst:>14} {failed:>7}",
                        flush=True,
                    )
    print(f"worst misattribution count for one stray answer: {worst_overall}")


if __name__ == "__main__":
    main()
