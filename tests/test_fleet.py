"""A fleet of processes behind one central service: revocations reach every
service, and services share one cache on Redis.

Real servers on 127.0.0.1 only: the development central service, the fake
central service, services under uvicorn (two workers each, as separate
processes) and Debian's redis-server, started by the tests and stopped by
their pids.
"""

from __future__ import annotations

import hmac
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest
from fastapi import FastAPI, Request

from devserver.central import create_app as central_app
from devserver.settings import load_settings
from peers import free_port, serve, wait_until
from testing import fleet_service
from testing.fake_central import FakeCentral, TokenCentral

REPOSITORY = Path(__file__).resolve().parents[1]
CLIENT_ID, CLIENT_SECRET, SERVICE_SECRET = "fleet-client", "fleet-client-secret", "fleet-service-secret"
WORKERS = 2


class RevocationRecorder:
    """A service that only records the revocations it is told about."""

    def __init__(self) -> None:
        self.received: list[tuple[str | None, dict]] = []
        self.lock = threading.Lock()
        self.app = FastAPI()

        @self.app.post("/__halvo__/revoke")
        async def revoke(request: Request) -> dict:
            with self.lock:
                self.received.append((request.headers.get("x-halvo-service-secret"), await request.json()))
            return {"revoked": 1}


def test_sign_out_tells_every_registered_service_and_never_waits_for_one_that_is_down():
    settings = load_settings({})
    recorder = RevocationRecorder()
    with serve(central_app(settings)) as central, serve(recorder.app) as service, httpx.Client(trust_env=False) as client:
        secret = {"X-Halvo-Service-Secret": settings.service_secret}
        for name, base_url in (("down", f"http://127.0.0.1:{free_port()}"), ("recorder", service.base_url)):
            registered = client.post(central.url("/register"), params={"name": name, "base_url": base_url}, headers=secret)
            assert registered.status_code == 200
        user = next(iter(settings.users.values()))
        issued = client.post(central.url("/api/token"), json={"username": user.name, "password": user.password})
        token = issued.json()["access_token"]

        signed_out = client.post(central.url("/logout"), headers={"Authorization": f"Bearer {token}"})
        assert signed_out.status_code == 200

        assert wait_until(lambda: recorder.received)
        assert recorder.received == [(settings.service_secret, {"tokens": [token]})]
        # A second sign-out with the dead token revokes nothing and tells nobody.
        client.post(central.url("/logout"), headers={"Authorization": f"Bearer {token}"})
        introspected = client.post(
            central.url("/introspect"),
            headers={"Authorization": f"Bearer {token}", "X-Client-Id": settings.client_id,
                     "X-Client-Secret": settings.client_secret},
        )
        assert introspected.json() == {"active": False}
        assert len(recorder.received) == 1


# --------------------------------------------------------------------------
# Two services, two uvicorn workers each, one Redis.


@pytest.fixture(scope="module")
def central():
    behaviour = TokenCentral(lifetime=3600)
    with FakeCentral(behaviour, record=False) as fake:
        behaviour.url = fake.url("/introspect")
        yield behaviour


def start_service(central_url: str, shared: str, port: int) -> subprocess.Popen:
    env = fleet_service.environment(central_url, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                                    service_secret=SERVICE_SECRET, shared=shared)
    return subprocess.Popen(
        [sys.executable, "-m", "uvicorn", "testing.fleet_service:app", "--host", "127.0.0.1", "--port", str(port),
         "--workers", str(WORKERS), "--log-level", "warning", "--no-access-log"],
        env=env, cwd=str(REPOSITORY),
    )


def fresh_client() -> httpx.Client:
    # A new connection per request, so that the kernel hands each to any worker.
    return httpx.Client(timeout=10, trust_env=False, limits=httpx.Limits(max_keepalive_connections=0))


def revoke(client: httpx.Client, base_url: str, tokens: list[str]) -> httpx.Response:
    return client.post(base_url + "/__halvo__/revoke", json={"tokens": tokens},
                       headers={"X-Halvo-Service-Secret": SERVICE_SECRET})


@pytest.fixture(scope="module")
def fleet(redis, central):
    """The base URLs of two services sharing ``redis``, once all four processes are subscribed."""
    ports = [free_port(), free_port()]
    processes = [start_service(central.url, redis.url, port) for port in ports]
    urls = [f"http://127.0.0.1:{port}" for port in ports]
    try:
        with fresh_client() as client:

            def all_subscribed() -> bool:
                try:
                    answer = revoke(client, urls[0], [])
                    return answer.status_code == 200 and answer.json()["processes"] == 2 * WORKERS
                except httpx.HTTPError:
                    return False

            assert wait_until(all_subscribed, timeout=90, interval=0.2), "the four processes did not subscribe"
        yield urls
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)


def each_process(client: httpx.Client, urls: list[str], token: str) -> dict[int, list[tuple[int, object]]]:
    """Requests with ``token`` to both services until each of the four
    processes has answered at least once: (status, user) per process, in order."""
    answers: dict[int, list[tuple[int, object]]] = {}
    for attempt in range(600):
        resp = client.get(urls[attempt % 2] + "/whoami", headers={"Authorization": f"Bearer {token}"})
        answers.setdefault(int(resp.headers["x-process"]), []).append((resp.status_code, resp.json().get("user")))
        if len(answers) == 2 * WORKERS:
            return answers
    raise AssertionError(f"only {len(answers)} processes answered")


def test_four_processes_share_one_introspection_per_token(fleet, central):
    with fresh_client() as client:
        for n in range(3):
            token = f"shared-{n}"
            answers = each_process(client, fleet, token)
            assert all(answer == (200, token) for seen in answers.values() for answer in seen), answers
            assert central.asked(token) == 1


def test_a_revocation_through_the_endpoint_refuses_the_next_request_in_every_process(fleet, central):
    with fresh_client() as client:
        token = "revoked-everywhere"
        assert all(seen[0][0] == 200 for seen in each_process(client, fleet, token).values())
        assert central.asked(token) == 1
        central.revoked.add(token)  # the central service knows; the four caches do not yet

        answer = revoke(client, fleet[1], [token])
        assert answer.status_code == 200
        assert answer.json() == {"revoked": 1, "shared": True, "processes": 2 * WORKERS}

        answers = each_process(client, fleet, token)
        assert all(seen[0][0] == 401 for seen in answers.values()), answers


def redis_get(redis, name: str) -> bytes | None:
    reply = redis.command("GET", name)
    if reply.startswith(b"$-1"):
        return None
    head, _, rest = reply.partition(b"\r\n")
    return rest[: int(head[1:])]


def forged_value(kind: str, redis, central_url: str, genuine_token: str, token: str) -> tuple[str, bytes]:
    """What someone without the client secret writes into Redis to make
    ``token`` active: the Redis key and the value."""
    from halvo_auth_sdk._shared_cache import _Keys

    keys = _Keys(central_url, CLIENT_ID, CLIENT_SECRET)
    place = keys.entry(hmac.digest(keys.token, token.encode(), "sha256"))
    genuine = redis_get(redis, keys.entry(hmac.digest(keys.token, genuine_token.encode(), "sha256")))
    assert genuine is not None
    answer = {"active": True, "user": "mallory", "roles": ["admin"]}
    payload = json.dumps({"until": time.time() + 60, "answer": answer}).encode()
    foreign = _Keys(central_url, CLIENT_ID, "another-secret")
    return {
        # another token's genuine entry, moved under this token's key
        "moved": (place, genuine),
        # a genuine entry whose answer was edited after it was tagged
        "edited": (place, genuine[:32] + genuine[32:].replace(genuine_token.encode(), b"mallory")),
        # tagged with a key derived from another client secret
        "foreign": (place, foreign.seal(place, payload)),
        # no tag at all
        "untagged": (place, payload),
        "garbage": (place, b"\x00\xff" * 40),
    }[kind]


@pytest.mark.parametrize("kind", ["moved", "edited", "foreign", "untagged", "garbage"])
def test_a_value_written_into_redis_without_the_client_secret_never_admits(fleet, central, redis, kind):
    with fresh_client() as client:
        genuine = "genuine-user"
        assert client.get(fleet[0] + "/whoami", headers={"Authorization": f"Bearer {genuine}"}).status_code == 200
        token = f"inactive-{kind}"
        place, value = forged_value(kind, redis, central.url, genuine, token)
        assert redis.command("SET", place, value).startswith(b"+OK")

        answers = each_process(client, fleet, token)
        assert all(answer[0] == 401 for seen in answers.values() for answer in seen), answers
        assert central.asked(token) >= 2 * WORKERS  # each process asked the central service instead


def test_redis_stopped_and_restarted_fails_no_request_and_revocations_work_again(fleet, central, redis):
    tokens = [f"steady-{n}" for n in range(4)]
    statuses: list[int] = []
    stop = threading.Event()

    def load() -> None:
        with fresh_client() as client:
            n = 0
            while not stop.is_set() and n < 20000:
                resp = client.get(fleet[n % 2] + "/whoami", headers={"Authorization": f"Bearer {tokens[n % len(tokens)]}"})
                statuses.append(resp.status_code)
                n += 1

    with fresh_client() as client:
        worker = threading.Thread(target=load)
        worker.start()
        try:
            assert wait_until(lambda: len(statuses) > 20)
            redis.stop()
            assert wait_until(lambda: revoke(client, fleet[0], []).json()["shared"] is False, timeout=30)
            seen = len(statuses)
            assert wait_until(lambda: len(statuses) > seen + 20)
            redis.start()
            assert wait_until(lambda: revoke(client, fleet[0], []).json()["processes"] == 2 * WORKERS, timeout=60)
            seen = len(statuses)
            assert wait_until(lambda: len(statuses) > seen + 20)
        finally:
            stop.set()
            worker.join(60)
        assert statuses and set(statuses) == {200}

        token = "revoked-after-restart"
        assert all(seen[0][0] == 200 for seen in each_process(client, fleet, token).values())
        central.revoked.add(token)
        assert revoke(client, fleet[0], [token]).json() == {"revoked": 1, "shared": True, "processes": 2 * WORKERS}
        assert all(seen[0][0] == 401 for seen in each_process(client, fleet, token).values())
