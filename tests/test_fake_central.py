"""The fake central service the tests, benchmarks and reliability checks share:
each misbehaviour reaches a real HTTP client as intended, and the counters
tell pooled connections from fresh ones."""

from __future__ import annotations

import subprocess
import sys
import threading
import time

import httpx
import pytest

from conftest import REPOSITORY
from testing.fake_central import TOO_LATE, Answer, FakeCentral, by_token, identity, read_log, remote_stats

# token -> (status, body) a client reads, or the exception it gets
TOKEN_CASES = [
    ("user-3", (200, {"active": True, "user": identity(3), "roles": ["role-3"]})),
    ("fivehundred-2", (500, {"active": True, "user": identity(2), "roles": ["role-2"]})),
    ("array-1", (200, [{"active": True}])),
    ("inactive-4", (200, {"active": False, "user": identity(4)})),
    ("stringtrue-5", (200, {"active": "true", "user": identity(5)})),
    ("nobody-1", (404, {"error": "unknown token"})),
    ("badjson-1", (200, '{"active": true, "user": ')),
    ("reset-1", httpx.ReadError),
    ("garbage-1", httpx.RemoteProtocolError),
    ("silent-1", httpx.RemoteProtocolError),
]


@pytest.fixture(scope="module")
def tokens_central():
    with FakeCentral(by_token) as central:
        yield central


@pytest.mark.parametrize("token, expected", TOKEN_CASES, ids=[c[0] for c in TOKEN_CASES])
def test_each_token_kind_reaches_the_client_as_intended(tokens_central, token, expected):
    with httpx.Client(trust_env=False, timeout=5) as client:
        send = lambda: client.post(tokens_central.url("/introspect"), headers={"Authorization": f"Bearer {token}"})
        if isinstance(expected, type):
            with pytest.raises(expected):
                send()
        else:
            response = send()
            body = response.text if isinstance(expected[1], str) else response.json()
            assert (response.status_code, body) == expected


def test_registration_is_accepted_whatever_the_token(tokens_central):
    with httpx.Client(trust_env=False) as client:
        response = client.post(tokens_central.url("/register?name=x"), headers={"Authorization": "Bearer silent-1"})
    assert (response.status_code, response.text) == (200, "registered")


def test_delay_ends_at_release_and_requests_are_recorded_as_sent():
    with FakeCentral(Answer.json({"late": True}, delay=TOO_LATE * 10)) as central:
        threading.Timer(0.2, central.release).start()
        with httpx.Client(trust_env=False, timeout=TOO_LATE * 20) as client:
            response = client.post(central.url("/introspect?a=1"), headers={"X-Client-Id": "svc"}, content=b"payload")
        assert response.json() == {"late": True}
        (received,) = central.requests
        assert (received.method, received.path, received.query, received.body) == (
            "POST", "/introspect", [("a", "1")], b"payload",
        )
        assert received.header("x-client-id") == "svc" and "X-Client-Id" in [name for name, _ in received.headers]


@pytest.mark.parametrize(
    "keep_alive, expected_opened",
    [(True, 1), (False, 5)],
    ids=["pooled", "connection-close"],
)
def test_counters_tell_pooled_from_fresh_connections(keep_alive, expected_opened):
    with FakeCentral(Answer.json({"active": True})) as central:
        headers = {} if keep_alive else {"Connection": "close"}
        with httpx.Client(trust_env=False) as client:
            for _ in range(5):
                client.post(central.url("/introspect"), headers=headers)
            stats = central.stats()
        assert stats["requests"] == 5
        assert stats["connections_opened"] == expected_opened
        assert stats["peak_connections"] == 1


def test_as_a_process_it_logs_requests_and_serves_its_counters_apart(tmp_path):
    log = tmp_path / "received.log"
    process = subprocess.Popen(
        [sys.executable, "testing/fake_central.py", "--behaviour", "central", "--log", str(log)],
        cwd=REPOSITORY, stdout=subprocess.PIPE, text=True,
    )
    try:
        port = int(process.stdout.readline().split()[1])
        control = int(process.stdout.readline().split()[1])
        with httpx.Client(trust_env=False, base_url=f"http://127.0.0.1:{port}") as client:
            assert client.post("/introspect", headers={"Authorization": "Bearer t"}).json()["active"] is True
            assert client.post("/register?name=s").text == "registered"
            assert client.get("/login").headers["content-type"] == "text/html"
            # asked twice: the control connections themselves never show
            assert remote_stats(control) == remote_stats(control) == {
                "requests": 3, "connections_opened": 1, "open_connections": 1, "peak_connections": 1,
            }
        assert remote_stats(control, reset=True)["requests"] == 0
        deadline = time.monotonic() + 10
        while len(read_log(log)) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert [(r.method, r.target, r.header("authorization")) for r in read_log(log)] == [
            ("POST", "/introspect", "Bearer t"), ("POST", "/register?name=s", None), ("GET", "/login", None),
        ]
    finally:
        process.terminate()
        process.wait(10)


def test_goes_down_refusing_connections_and_comes_back_on_the_same_port():
    with FakeCentral(Answer.json({"active": True})) as central:
        url = central.url("/introspect")
        with httpx.Client(trust_env=False, timeout=5) as client:
            assert client.post(url).json() == {"active": True}  # a keep-alive connection, dropped by down()
            central.down()
            for _ in range(2):
                with pytest.raises(httpx.ConnectError):
                    client.post(url)
            assert central.open_connections == 0
            central.up()
            assert central.url("/introspect") == url
            assert client.post(url).json() == {"active": True}


def test_a_never_answer_holds_the_request_until_the_client_gives_up():
    with FakeCentral(Answer(never=True)) as central:
        with httpx.Client(trust_env=False, timeout=0.3) as client:
            with pytest.raises(httpx.ReadTimeout):
                client.post(central.url("/introspect"))
        assert central.stats()["requests"] == 1
        deadline = time.monotonic() + 10
        while central.open_connections and time.monotonic() < deadline:
            time.sleep(0.02)
        assert central.open_connections == 0
