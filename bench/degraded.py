#!/usr/bin/env python3
"""What a central service that never answers costs the paths that do not need it.

A FastAPI service guarded by CentralAuthMiddleware (cache on, the breaker at
its defaults) runs under uvicorn in a process of its own. Its central service
(the fake central service, in a thread of this process) is healthy or stuck:
a stuck one accepts each connection, reads the request and never answers.

In both states the service gets the same background traffic: requests with a
token never seen before, at a fixed rate (open loop, like users arriving),
which need the central service. Meanwhile a closed-loop load generator
measures requests per second on

* the open path (``/health``, public), and
* one token answered from the cache (cached while the central service was
  healthy).

The figure is each path's throughput with the central service stuck divided
by its throughput with the central service healthy, the median over rounds
of each round's ratio (target: at least 0.9).
The stuck rounds are measured once the first introspections have run out of
time (the steady state: the breaker open, probing now and then), the healthy
ones once new tokens are admitted again (the breaker closed); rounds
alternate between the two states so that drift of the machine hits both.

Bounded (about 100 s, 40 s with --quick), loopback only; ends only the
processes it started. Prints a table; ``--json PATH`` writes the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
sys.path.insert(0, str(REPO))

from children import Children  # noqa: E402
from testing.fake_central import Answer, FakeCentral  # noqa: E402

TOKEN = "bench-cached-token"
ACTIVE = Answer.json({"active": True, "user": {"id": 7, "name": "bench"}, "roles": ["reader"]})
STUCK = Answer(never=True)
TIMEOUT = 3.0  # the middleware's default deadline

SERVICE = """
import sys
from fastapi import FastAPI, Request
import uvicorn
from halvo_auth_sdk.asgi import CentralAuthMiddleware

app = FastAPI()


@app.get("/health")
async def health():
    return {"status": "ok"}


@app.get("/orders")
async def orders(request: Request):
    return {"user": request.state.user}


app.add_middleware(CentralAuthMiddleware, introspect_url=sys.argv[1], login_url="/login", client_id="bench",
                   client_secret="bench-secret", register=False, cache_ttl=3600, breaker_threshold=int(sys.argv[2]))
sock = __import__("socket").socket()
sock.setsockopt(__import__("socket").SOL_SOCKET, __import__("socket").SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", 0))
sock.listen(2048)
print("PORT", sock.getsockname()[1], flush=True)
uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on")).run(sockets=[sock])
"""


def start_service(children: Children, central_url: str, breaker_threshold: int) -> tuple[subprocess.Popen, int]:
    proc = children.spawn([sys.executable, "-c", SERVICE, central_url, str(breaker_threshold)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, cwd=str(REPO))
    line = proc.stdout.readline()
    match = re.match(r"PORT (\d+)", line)
    if not match:
        raise RuntimeError("the service did not start: " + line + proc.stdout.read()[-2000:])
    # Drain its output in the background so it can never block on a full pipe.
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    return proc, int(match.group(1))


def admitted_again(port: int, limit: float = 30.0) -> bool:
    """After the central service is healthy again: polls with new tokens
    until one is admitted (the breaker closes after its cool-down)."""
    deadline = time.monotonic() + limit
    n = 0
    while time.monotonic() < deadline:
        n += 1
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(f"GET /orders HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer back-{time.monotonic_ns()}-{n}"
                         "\r\nConnection: close\r\n\r\n".encode())
            if sock.recv(64).startswith(b"HTTP/1.1 200"):
                return True
        time.sleep(0.2)
    return False


def measure(port: int, path: str, headers: dict[str, str], seconds: float, connections: int) -> dict:
    """Closed-loop load on one path: wrk when installed, else bench/loadgen.py."""
    url = f"http://127.0.0.1:{port}{path}"
    wrk = shutil.which("wrk")
    if wrk:
        argv = [wrk, "-t1", f"-c{connections}", f"-d{max(1, round(seconds))}s", "--timeout", "10s"]
    else:
        argv = [sys.executable, str(BENCH_DIR / "loadgen.py"), "-c", str(connections), "-d", str(seconds)]
    for name, value in headers.items():
        argv += ["-H", f"{name}: {value}"]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    if wrk:
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        non = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        return {"rps": rps, "failed": int(non.group(1)) if non else 0}
    data = json.loads(out.strip().splitlines()[-1])
    return {"rps": data["requests"] / data["seconds"], "failed": data["non_2xx_3xx"] + data["errors"]}


class Background:
    """Requests with a new token each, at a fixed rate, whatever the answers take."""

    def __init__(self, port: int, rate: float) -> None:
        self.port, self.rate = port, rate
        self.prefix = f"new-{os.getpid()}-{time.monotonic_ns()}"  # never a token of an earlier phase
        self.statuses: dict[int, int] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=lambda: asyncio.run(self._run()), daemon=True)

    def __enter__(self) -> "Background":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(TIMEOUT * 3)

    async def _one(self, n: int) -> None:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            self.statuses[0] = self.statuses.get(0, 0) + 1
            return
        try:
            writer.write(f"GET /orders HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {self.prefix}-{n}\r\n"
                         "Connection: close\r\n\r\n".encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT * 2)
            status = int(head[9:12])
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            status = 0
        finally:
            writer.close()
        self.statuses[status] = self.statuses.get(status, 0) + 1

    async def _run(self) -> None:
        tasks: set[asyncio.Task] = set()
        n = 0
        start = time.monotonic()
        while not self._stop.is_set():
            n += 1
            task = asyncio.ensure_future(self._one(n))
            tasks.add(task)
            task.add_done_callback(tasks.discard)
            await asyncio.sleep(max(0.0, start + n / self.rate - time.monotonic()))
        if tasks:
            await asyncio.wait(tasks, timeout=TIMEOUT * 2)
        for task in tasks:
            task.cancel()


def run(args) -> dict:
    rounds = 2 if args.quick else 4
    seconds = 2.0 if args.quick else 4.0
    settle = TIMEOUT + 1.5  # the first introspections to a stuck central service run out of time
    load_before = os.getloadavg()
    children = Children()
    results: dict = {"healthy": {"public": [], "cached": []}, "stuck": {"public": [], "cached": []}}
    background_statuses = {"healthy": {}, "stuck": {}}
    with FakeCentral(ACTIVE, record=False) as central:
        try:
            _, port = start_service(children, central.url("/introspect"), args.breaker_threshold)
            cached = {"Authorization": f"Bearer {TOKEN}"}
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:  # fills the cache
                sock.sendall(f"GET /orders HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {TOKEN}\r\n"
                             "Connection: close\r\n\r\n".encode())
                assert sock.recv(64).startswith(b"HTTP/1.1 200"), "the token was not admitted"
            for round_number in range(rounds):
                # ABBA: the state measured first alternates, so a machine
                # that gets busier (or quieter) during the run favours neither.
                order = ("healthy", "stuck") if round_number % 2 == 0 else ("stuck", "healthy")
                for state in order:
                    central.answer(ACTIVE if state == "healthy" else STUCK)
                    if state == "healthy" and not admitted_again(port):
                        raise RuntimeError("the guard did not admit tokens again once the central service was back")
                    with Background(port, args.rate) as background:
                        time.sleep(settle if state == "stuck" else 1.0)
                        results[state]["public"].append(measure(port, "/health", {}, seconds, args.connections))
                        results[state]["cached"].append(measure(port, "/orders", cached, seconds, args.connections))
                    for status, count in background.statuses.items():
                        background_statuses[state][status] = background_statuses[state].get(status, 0) + count
        finally:
            children.stop_all()
    figures: dict = {"rounds": rounds, "seconds_per_run": seconds, "connections": args.connections,
                     "background_rate": args.rate, "breaker_threshold": args.breaker_threshold, "load_before": load_before, "load_after": os.getloadavg(),
                     "cpus": os.cpu_count(), "loadgen": "wrk" if shutil.which("wrk") else "bench/loadgen.py",
                     "background_statuses": background_statuses, "runs": results}
    for path in ("public", "cached"):
        healthy = statistics.median(r["rps"] for r in results["healthy"][path])
        stuck = statistics.median(r["rps"] for r in results["stuck"][path])
        # Each round's two runs were taken close together: the ratio is the
        # median of the rounds' ratios.
        ratios = [s["rps"] / h["rps"] for h, s in zip(results["healthy"][path], results["stuck"][path])]
        failed = sum(r["failed"] for state in results.values() for r in state[path])
        figures[path] = {"healthy_rps": healthy, "stuck_rps": stuck, "ratio": statistics.median(ratios),
                         "round_ratios": ratios, "failed": failed}
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round of each state")
    parser.add_argument("--connections", type=int, default=16, help="closed-loop connections of the measuring load")
    parser.add_argument("--rate", type=float, default=50.0, help="background requests per second with new tokens")
    parser.add_argument("--breaker-threshold", type=int, default=5,
                        help="the middleware's breaker_threshold (0: no breaker, for comparison)")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args(argv)
    figures = run(args)
    print(f"{'path':8} {'healthy rps':>12} {'stuck rps':>10} {'ratio':>6}  (target >= 0.9)")
    for path in ("public", "cached"):
        f = figures[path]
        rounds_shown = ", ".join(f"{r:.2f}" for r in f["round_ratios"])
        print(f"{path:8} {f['healthy_rps']:12.0f} {f['stuck_rps']:10.0f} {f['ratio']:6.2f}  rounds: {rounds_shown}"
              f"  failed: {f['failed']}")
    print("background answers by status:", figures["background_statuses"])
    print("load average before/after:", figures["load_before"], figures["load_after"], "cpus:", figures["cpus"])
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
