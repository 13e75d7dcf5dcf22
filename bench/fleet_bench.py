"""Fleet benchmark: four worker processes of one service, each with its
process cache (cache_ttl=60), with and without the shared cache on Redis.

    python bench/fleet_bench.py [--users 500] [--requests 10000] [--revocations 50]

Everything on 127.0.0.1 and bounded: a fake central service in this process
(it counts introspections per token and reports revoked tokens inactive),
Debian's redis-server without persistence, four service processes
(testing/fleet_service.py, one uvicorn worker each on a port of its own, so
that each can be asked directly), and a load generator here. It measures

1. central-service introspections per distinct token, shared cache off and
   on: many users, each request to a process and a token chosen at random;
2. revocation lag: from the answer of POST /__halvo__/revoke (sent to one
   process) to a 401 for the revoked token from every process, p50 and p99,
   and how long the endpoint itself took;
3. what a hit in Redis (the process cache off: cache_size=0) serves against
   a hit in the process cache, as requests per second of one process under
   a closed loop of keep-alive connections.

Prints one JSON object (also written to --out) and a short summary.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY))

from testing import fleet_service  # noqa: E402
from testing.fake_central import FakeCentral, TokenCentral  # noqa: E402
from testing.redis_server import RedisServer  # noqa: E402

CLIENT_ID, CLIENT_SECRET, SERVICE_SECRET = "fleet-bench", "fleet-bench-secret", "fleet-bench-service-secret"
PROCESSES = 4


def start_services(count: int, central_url: str, shared: str | None, cache_size: int = 10000) -> list:
    env = fleet_service.environment(central_url, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                                    service_secret=SERVICE_SECRET, shared=shared, cache_size=cache_size)
    started = []
    for _ in range(count):
        process = subprocess.Popen(
            [sys.executable, str(REPOSITORY / "testing" / "fleet_service.py")],
            env=env, stdout=subprocess.PIPE, text=True, cwd=str(REPOSITORY),
        )
        line = process.stdout.readline()
        if not line.startswith("PORT "):
            process.kill()
            raise RuntimeError("a service did not start")
        started.append((process, int(line.split()[1])))
    for _, port in started:
        deadline = time.monotonic() + 30
        while not asyncio.run(_answers(port)):
            if time.monotonic() > deadline:
                raise RuntimeError("a service did not answer")
            time.sleep(0.05)
    return started


def stop_services(started) -> None:
    for process, _ in started:
        process.terminate()
    for process, _ in started:
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


async def _answers(port: int) -> bool:
    try:
        connection = await Connection.open(port)
    except OSError:
        return False
    try:
        return (await connection.get("/health"))[0] == 200
    except (OSError, asyncio.IncompleteReadError):
        return False
    finally:
        connection.close()


class Connection:
    """One keep-alive HTTP/1.1 connection to a service."""

    def __init__(self, port: int, reader, writer) -> None:
        self.port, self.reader, self.writer = port, reader, writer

    @classmethod
    async def open(cls, port: int) -> "Connection":
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        return cls(port, reader, writer)

    async def request(self, method: str, path: str, headers: dict[str, str] | None = None, body: bytes = b"") -> tuple[int, bytes]:
        lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", f"Content-Length: {len(body)}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        head = await self.reader.readuntil(b"\r\n\r\n")
        status = int(head[9:12])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        return status, await self.reader.readexactly(length) if length else b""

    async def get(self, path: str, token: str | None = None) -> tuple[int, bytes]:
        return await self.request("GET", path, {"Authorization": f"Bearer {token}"} if token else None)

    def close(self) -> None:
        self.writer.close()


async def spread_load(ports: list[int], tokens: list[str], requests: int, connections_per_process: int = 8) -> dict:
    """``requests`` requests, each to a random process with a random token."""
    pools = {port: asyncio.Queue() for port in ports}
    for port in ports:
        for _ in range(connections_per_process):
            pools[port].put_nowait(await Connection.open(port))
    remaining = requests
    statuses: dict[int, int] = {}
    rng = random.Random(7)

    async def worker() -> None:
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            port = rng.choice(ports)
            connection = await pools[port].get()
            status, _ = await connection.get("/whoami", rng.choice(tokens))
            statuses[status] = statuses.get(status, 0) + 1
            pools[port].put_nowait(connection)

    started = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(len(ports) * connections_per_process)))
    seconds = time.perf_counter() - started
    for pool in pools.values():
        while not pool.empty():
            pool.get_nowait().close()
    return {"requests": requests, "seconds": round(seconds, 3), "statuses": statuses}


def introspections_per_token(central: TokenCentral, central_url: str, shared: str | None, users: int, requests: int) -> dict:
    central.reset()
    tokens = [f"user-{shared is not None}-{n}" for n in range(users)]
    services = start_services(PROCESSES, central_url, shared)
    try:
        load = asyncio.run(spread_load([port for _, port in services], tokens, requests))
    finally:
        stop_services(services)
    asked = {t: central.counts.get(t, 0) for t in tokens}
    used = [t for t in tokens if asked[t]]
    return {
        "shared_cache": shared is not None,
        "distinct_tokens": len(used),
        "introspections": sum(asked.values()),
        "per_token": round(sum(asked.values()) / max(1, len(used)), 4),
        "load": load,
    }


async def revocation_lag(central: TokenCentral, ports: list[int], revocations: int) -> dict:
    connections = [await Connection.open(port) for port in ports]
    lags: list[float] = []
    answers: list[float] = []
    confirmed: list[int] = []
    first_answers_refused = 0
    body_of = lambda token: json.dumps({"tokens": [token]}).encode()  # noqa: E731
    try:
        for i in range(revocations):
            token = f"revoked-{i}"
            for connection in connections:  # cached in every process
                assert (await connection.get("/whoami", token))[0] == 200
            central.revoked.add(token)
            endpoint = await Connection.open(ports[i % len(ports)])
            sent = time.perf_counter()
            status, body = await endpoint.request(
                "POST", "/__halvo__/revoke",
                {"X-Halvo-Service-Secret": SERVICE_SECRET, "Content-Type": "application/json"}, body_of(token),
            )
            answered = time.perf_counter()
            endpoint.close()
            assert status == 200, body
            answers.append(answered - sent)
            confirmed.append(json.loads(body)["processes"])

            async def until_refused(connection: Connection) -> tuple[float, bool]:
                first = True
                for _ in range(2000):
                    status, _ = await connection.get("/whoami", token)
                    if status == 401:
                        return time.perf_counter() - answered, first
                    first = False
                    await asyncio.sleep(0.001)
                raise RuntimeError("a process kept admitting a revoked token")

            for lag, first in await asyncio.gather(*(until_refused(c) for c in connections)):
                lags.append(lag)
                first_answers_refused += first
    finally:
        for connection in connections:
            connection.close()
    lags.sort()

    def percentile(values: list[float], p: float) -> float:
        return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]

    return {
        "revocations": revocations,
        "samples": len(lags),
        "lag_ms_p50": round(percentile(lags, 50) * 1000, 3),
        "lag_ms_p99": round(percentile(lags, 99) * 1000, 3),
        "lag_ms_max": round(lags[-1] * 1000, 3),
        "first_request_refused": f"{first_answers_refused}/{len(lags)}",
        "endpoint_ms_p50": round(statistics.median(answers) * 1000, 3),
        "endpoint_ms_p99": round(percentile(sorted(answers), 99) * 1000, 3),
        "processes_confirming": sorted(set(confirmed)),
    }


async def closed_loop(port: int, tokens: list[str], seconds: float, connections: int = 16) -> float:
    opened = [await Connection.open(port) for _ in range(connections)]
    count = 0
    deadline = time.perf_counter() + seconds
    rng = random.Random(11)

    async def worker(connection: Connection) -> None:
        nonlocal count
        while time.perf_counter() < deadline:
            status, _ = await connection.get("/whoami", rng.choice(tokens))
            if status != 200:
                raise RuntimeError(f"status {status}")
            count += 1

    started = time.perf_counter()
    await asyncio.gather(*(worker(c) for c in opened))
    elapsed = time.perf_counter() - started
    for connection in opened:
        connection.close()
    return count / elapsed


def served_ratio(central_url: str, shared: str, seconds: float, rounds: int) -> dict:
    tokens = [f"hit-{n}" for n in range(200)]
    redis_hit = start_services(1, central_url, shared, cache_size=0)  # every request looks in Redis
    process_hit = start_services(1, central_url, shared)
    try:
        for _, port in redis_hit + process_hit:  # warm: Redis, and the second process's own cache
            asyncio.run(closed_loop(port, tokens, 0.5, connections=1))
        rates: dict[str, list[float]] = {"redis_hit": [], "process_hit": []}
        for _ in range(rounds):
            rates["process_hit"].append(asyncio.run(closed_loop(process_hit[0][1], tokens, seconds)))
            rates["redis_hit"].append(asyncio.run(closed_loop(redis_hit[0][1], tokens, seconds)))
    finally:
        stop_services(redis_hit + process_hit)
    redis_rate, process_rate = statistics.median(rates["redis_hit"]), statistics.median(rates["process_hit"])
    return {
        "redis_hit_rps": round(redis_rate, 1),
        "process_hit_rps": round(process_rate, 1),
        "served_ratio": round(redis_rate / process_rate, 3),
        "rounds": rounds,
        "seconds_each": seconds,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--users", type=int, default=500)
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--revocations", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=3.0, help="each round of the served-ratio measurement")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", default=str(REPOSITORY / "build" / "fleet-bench.json"))
    args = parser.parse_args(argv)

    central = TokenCentral(lifetime=3600)
    result: dict = {"load_average_before": os.getloadavg(), "cpus": os.cpu_count()}
    with tempfile.TemporaryDirectory() as folder, FakeCentral(central, record=False) as fake, RedisServer(folder) as redis:
        central_url = fake.url("/introspect")
        result["introspections"] = [
            introspections_per_token(central, central_url, None, args.users, args.requests),
            introspections_per_token(central, central_url, redis.url, args.users, args.requests),
        ]
        services = start_services(PROCESSES, central_url, redis.url)
        try:
            result["revocation"] = asyncio.run(revocation_lag(central, [p for _, p in services], args.revocations))
        finally:
            stop_services(services)
        result["served"] = served_ratio(central_url, redis.url, args.seconds, args.rounds)
    result["load_average_after"] = os.getloadavg()

    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
    print(json.dumps(result, indent=2))
    off, on = result["introspections"]
    lag, served = result["revocation"], result["served"]
    print(
        f"\nintrospections per distinct token: off {off['per_token']} (of {PROCESSES} processes), on {on['per_token']}"
        f"\nrevocation lag to 401 in every process: p50 {lag['lag_ms_p50']} ms, p99 {lag['lag_ms_p99']} ms"
        f" (endpoint p50 {lag['endpoint_ms_p50']} ms)"
        f"\nRedis hit served {served['redis_hit_rps']}/s against a process-cache hit {served['process_hit_rps']}/s:"
        f" ratio {served['served_ratio']}",
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
