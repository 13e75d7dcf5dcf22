"""End to end under load and faults.

The guarded service (tools/reliability/guarded_service.py) runs under uvicorn
in a process of its own on 127.0.0.1. Its central service (the fake central
service of testing/fake_central.py, misbehaving by token) in another
process answers each introspection according to the token: at once,
slowly, too late for the guard's 3-second time-out,
with a connection reset in the middle of the answer, with bytes that are not
HTTP, closing without a word, with a body that is not JSON or not an object,
with an inactive session, or with HTTP 500 and an active session. A second
guarded application in the same process introspects at a port on which
nothing listens.

Each round sends a few hundred concurrent requests that mix all of this with
the public, internal, redirect and no-token paths, and with clients that
give up (and close their connection) while the guard waits on the central
service. Every answer must be the documented one; every granted request must
carry its own identity (each token belongs to one user, and the handler
echoes what the guard put on request.state); the service's memory after the
rounds must be within a small bound of what it was after the warm-up round.
"""

from __future__ import annotations

import asyncio
import os
import random
import socket
import struct
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools" / "reliability"
sys.path.insert(0, str(TOOLS))
from guarded_service import launch, launch_script  # noqa: E402

from testing.fake_central import GIVE, SLOW, identity, read_log  # noqa: E402

LOGIN_URL = "http://login.test/login"
CLIENT_ID = "load-client"
CLIENT_SECRET = "load-client-secret"
SERVICE_SECRET = "load-service-secret"
ROUNDS = 2  # after one warm-up round
GIVE_UP = 0.2  # seconds: clients that disconnect while the guard waits (GIVE is longer)
# Bounds on the service's growth over ROUNDS rounds after the warm-up.
# A leak of one request's objects (request, response, client, answers:
# hundreds of blocks) would exceed both by far.
RSS_BOUND_KIB = 6 * 1024
BLOCKS_BOUND = 5_000
# Under AddressSanitizer freed memory waits in the sanitizer's quarantine, so
# the service's RSS grows whatever it frees; LeakSanitizer checks for leaks
# there instead, and the allocated-blocks bound still holds.
UNDER_SANITIZER = os.environ.get("HALVO_SANITIZED") == "1"

# What the central service does for each kind of token.
GRANTED = ("user", "slow", "fivehundred", "cookie")
FAILED_EXCHANGE = ("late", "reset", "garbage", "silent", "badjson", "array", "second")
EXPIRED = ("inactive", "stringtrue")

# kind -> requests per round
MIX = {
    "user": 80, "slow": 25, "fivehundred": 10, "cookie": 15,
    "late": 8, "reset": 12, "garbage": 12, "silent": 10, "badjson": 12, "array": 10, "second": 12,
    "inactive": 12, "stringtrue": 8,
    "public": 15, "internal": 8, "internal-secret": 5, "redirect": 15, "unauthorized": 15,
    "give-up": 15, "raw-disconnect": 8,
}


@dataclass
class Outcome:
    counts: dict = field(default_factory=dict)
    problems: list = field(default_factory=list)

    def count(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1


def expectation(kind):
    if kind in GRANTED:
        return 200
    if kind in FAILED_EXCHANGE:
        return 503
    if kind in EXPIRED:
        return 401
    return {"public": 200, "internal": 403, "internal-secret": 200, "redirect": 307, "unauthorized": 401}[kind]


async def one_request(client, service, kind, n, outcome):
    path = f"/orders/{n}"
    headers = {"accept": "application/json"}
    timeout = 10.0
    if kind in ("user", "slow", "fivehundred", "late", "reset", "garbage", "silent", "badjson", "array",
                "inactive", "stringtrue"):
        headers["authorization"] = f"Bearer {kind}-{n}"
    elif kind == "cookie":
        headers["authorization"] = "Basic ignored"
        headers["cookie"] = f"theme=dark; access_token=cookie-{n}"
    elif kind == "second":
        path = f"/second/orders/{n}"
        headers["authorization"] = f"bearer second-{n}"
    elif kind == "public":
        path = "/health"
    elif kind in ("internal", "internal-secret"):
        path = "/__halvo__/routes"
        if kind == "internal-secret":
            headers["X-Halvo-Service-Secret"] = SERVICE_SECRET
    elif kind == "redirect":
        headers["accept"] = "text/html,application/xhtml+xml"
        path = f"/orders/{n}?next=/a&redirect_url=http://evil.test/"
    elif kind == "give-up":
        headers["authorization"] = f"Bearer give-{n}"
        timeout = GIVE_UP
    try:
        response = await client.get(service.url(path), headers=headers, timeout=timeout)
    except httpx.TimeoutException:
        if kind == "give-up":
            outcome.count(kind)
            return
        outcome.problems.append((kind, n, "client time-out"))
        return
    except httpx.HTTPError as error:
        outcome.problems.append((kind, n, repr(error)))
        return
    if kind == "give-up":
        outcome.problems.append((kind, n, "answered before the client gave up", response.status_code))
        return
    problem = check(kind, n, str(response.request.url), response)
    if problem:
        outcome.problems.append((kind, n, problem))
    else:
        outcome.count(kind)


def check(kind, n, url, response):
    status = response.status_code
    if status != expectation(kind):
        return f"status {status}: {response.text[:200]}"
    if kind in GRANTED:
        body = response.json()
        expected = {"reached": True, "path": f"/orders/{n}", "has_user": True, "user": identity(n), "roles": [f"role-{n}"]}
        if body != expected:
            return f"wrong identity or path: {body}"
    elif kind in FAILED_EXCHANGE:
        if response.json() != {"detail": "Auth service unreachable"}:
            return response.text
    elif kind in EXPIRED:
        if response.json() != {"detail": "Session expired"}:
            return response.text
    elif kind == "unauthorized":
        if response.json() != {"detail": "Unauthorized"}:
            return response.text
    elif kind == "redirect":
        location = response.headers["location"]
        if location != LOGIN_URL + "?redirect_url=" + urllib.parse.quote(url, safe=""):
            return f"location {location}"
    elif kind == "internal-secret":
        if {"path": "/health", "method": "GET"} not in response.json():
            return f"routes {response.text[:200]}"
    elif kind == "public":
        if response.json() != {"ok": True}:
            return response.text
    if "set-cookie" in response.headers:
        return "the answer sets a cookie"
    return None


async def raw_disconnect(service, n, outcome):
    """Sends a request whose introspection is slow and drops the connection at once."""
    reader, writer = await asyncio.open_connection("127.0.0.1", service.port)
    writer.write(
        f"GET /orders/{n} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer slow-{n}\r\n\r\n".encode()
    )
    await writer.drain()
    await asyncio.sleep(0.05)
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()
    outcome.count("raw-disconnect")


async def run_round(service, outcome, first_number):
    """One round of concurrent requests, on connections of its own (closed at the end)."""
    limits = httpx.Limits(max_connections=500, max_keepalive_connections=500)
    async with httpx.AsyncClient(limits=limits, trust_env=False) as client:
        return await send_mix(client, service, outcome, first_number)


async def send_mix(client, service, outcome, first_number):
    work = []
    n = first_number
    for kind, count in MIX.items():
        for _ in range(count):
            n += 1
            work.append((kind, n))
    random.Random(first_number).shuffle(work)
    tasks = []
    for kind, number in work:
        if kind == "raw-disconnect":
            tasks.append(raw_disconnect(service, number, outcome))
        else:
            tasks.append(one_request(client, service, kind, number, outcome))
    await asyncio.gather(*tasks)
    return n


async def memory(service):
    """The service's RSS (KiB) and allocated blocks, once it is idle.

    Waits for the guards whose clients left to finish, then takes the least
    of three readings (objects of the reading requests themselves come and go).
    """
    await asyncio.sleep(max(SLOW, GIVE) + 0.3)
    readings = []
    async with httpx.AsyncClient(trust_env=False) as client:
        for _ in range(3):
            stats = (await client.get(service.url("/health?stats=1"))).json()
            readings.append((service.rss_kib(), stats["blocks"]))
            await asyncio.sleep(0.1)
    return min(r[0] for r in readings), min(r[1] for r in readings)


def test_load_with_faults(tmp_path):
    log = tmp_path / "central.log"
    central_script = str(ROOT / "testing" / "fake_central.py")
    with launch_script(central_script, ["--behaviour", "tokens", "--log", str(log)], {}) as central:
        asyncio.run(scenario(central))
    received = read_log(log)
    # The central service saw every introspection, once, with the client's
    # credentials, and the registration at start-up.
    introspections = [r for r in received if r.target == "/introspect"]
    tokens = [r.header("authorization") for r in introspections]
    introspected_kinds = [k for k in MIX if k not in ("second", "public", "internal", "internal-secret", "redirect", "unauthorized")]
    expected = sum(MIX[k] for k in introspected_kinds) * (ROUNDS + 1)
    # A client that leaves before the service has read its request may never
    # reach the guard (a busy or sanitized service reads late).
    departed = (MIX["raw-disconnect"] + MIX["give-up"]) * (ROUNDS + 1)
    assert expected - departed <= len(tokens) <= expected
    assert len(set(tokens)) == len(tokens)
    assert all(r.header("x-client-id") == CLIENT_ID for r in introspections)
    assert all(r.header("x-client-secret") == CLIENT_SECRET for r in introspections)
    assert sum(1 for r in received if r.path.startswith("/register")) == 1


async def scenario(central):
    started = time.monotonic()
    env = {
        "AUTH_INTROSPECT_URL": central.url("/introspect"),
        "AUTH_LOGIN_URL": LOGIN_URL,
        "HALVO_CLIENT_ID": CLIENT_ID,
        "HALVO_CLIENT_SECRET": CLIENT_SECRET,
        "HALVO_SERVICE_SECRET": SERVICE_SECRET,
        "SERVICE_NAME": "load-service",
        "SERVICE_BASE_URL": "http://127.0.0.1",
        "AUTH_REGISTER_URL": central.url("/register"),
    }
    with launch(env, second_introspect_url=f"http://127.0.0.1:{unused_port()}/introspect") as service:
        outcome = Outcome()
        n = await run_round(service, outcome, 0)  # warm-up
        rss_before, blocks_before = await memory(service)
        for _ in range(ROUNDS):
            n = await run_round(service, outcome, n)
        rss_after, blocks_after = await memory(service)
        alive = await service_answers(service)
    errors = service.final_errors

    elapsed = time.monotonic() - started
    requests = sum(MIX.values()) * (ROUNDS + 1)
    summary = (
        f"{requests} requests in {ROUNDS + 1} rounds of {sum(MIX.values())} concurrent, {elapsed:.1f} s; "
        f"service RSS {rss_before} -> {rss_after} KiB, allocated blocks {blocks_before} -> {blocks_after}"
    )
    print(summary)
    assert not outcome.problems, f"{len(outcome.problems)} wrong answers, e.g. {outcome.problems[:10]}\n{summary}"
    assert outcome.counts == {kind: count * (ROUNDS + 1) for kind, count in MIX.items()}
    assert alive == 200
    assert "Traceback" not in errors and "Exception in ASGI application" not in errors, errors[-3000:]
    assert UNDER_SANITIZER or rss_after - rss_before < RSS_BOUND_KIB, summary
    assert blocks_after - blocks_before < BLOCKS_BOUND, summary


async def service_answers(service):
    async with httpx.AsyncClient(trust_env=False) as client:
        return (await client.get(service.url("/health"))).status_code


def unused_port():
    """A loopback port on which nothing listens (connections are refused)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
