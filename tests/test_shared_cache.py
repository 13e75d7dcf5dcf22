"""CentralAuthMiddleware's revocation endpoint and its shared cache on Redis,
in this process: the option's checks, the endpoint's answers, what is logged
and how long process-cache entries live while Redis cannot be heard.

Services run under uvicorn in threads (one event loop each, as separate
processes would have), against a fake central service and Debian's
redis-server on 127.0.0.1. The four-process fleet is in test_fleet.py.
"""

from __future__ import annotations

import hmac
import json
import logging
import time

import httpx
import pytest
from fastapi import FastAPI, Request

from halvo_auth_sdk import _shared_cache
from halvo_auth_sdk.asgi import CentralAuthMiddleware
from peers import free_port, serve, wait_until
from testing import redis_server
from testing.fake_central import FakeCentral, TokenCentral

CLIENT_ID, CLIENT_SECRET, SERVICE_SECRET = "svc-id", "client-secret-9c1", "service-secret-41d"
REVOKE = "/__halvo__/revoke"


@pytest.fixture
def central():
    behaviour = TokenCentral()
    with FakeCentral(behaviour, record=False) as fake:
        behaviour.url = fake.url("/introspect")
        yield behaviour


def guarded_app(central: TokenCentral, **options) -> FastAPI:
    app = FastAPI()

    @app.get("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user}

    app.add_middleware(
        CentralAuthMiddleware,
        introspect_url=central.url,
        login_url="/login",
        client_id=CLIENT_ID,
        client_secret=CLIENT_SECRET,
        service_secret=SERVICE_SECRET,
        register=False,
        cache_ttl=60,
        **options,
    )
    return app


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def revoke(client: httpx.Client, base_url: str, body, secret: str | None = SERVICE_SECRET, **kw) -> httpx.Response:
    headers = {"X-Halvo-Service-Secret": secret} if secret is not None else {}
    if isinstance(body, (bytes, str)):
        return client.post(base_url + REVOKE, content=body, headers=headers, **kw)
    return client.post(base_url + REVOKE, json=body, headers=headers, **kw)


# --------------------------------------------------------------------------
# The option.


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"shared_cache": "redis://127.0.0.1:6379/0", "cache_ttl": 0}, ValueError, "cache_ttl"),
        ({"shared_cache": "redis://127.0.0.1:6379/0"}, ValueError, "cache_ttl"),
        ({"shared_cache": "http://127.0.0.1:6379/0", "cache_ttl": 30}, ValueError, "redis://"),
        ({"shared_cache": "127.0.0.1:6379", "cache_ttl": 30}, ValueError, "redis://"),
        ({"shared_cache": b"redis://127.0.0.1:6379/0", "cache_ttl": 30}, TypeError, "shared_cache"),
        ({"shared_cache": "redis://127.0.0.1:notaport/0", "cache_ttl": 30}, ValueError, "shared_cache"),
    ],
)
def test_the_shared_cache_option_is_checked_when_the_middleware_is_built(options, error, message):
    with pytest.raises(error, match=message):
        CentralAuthMiddleware(
            FastAPI(), introspect_url="http://127.0.0.1:9/introspect", login_url="/login", client_id=CLIENT_ID,
            client_secret=CLIENT_SECRET, register=False, **options,
        )


def test_building_with_a_shared_cache_connects_to_nothing_yet():
    # Nothing listens there: construction must neither wait nor fail.
    middleware = CentralAuthMiddleware(
        FastAPI(), introspect_url="http://127.0.0.1:9/introspect", login_url="/login", client_id=CLIENT_ID,
        client_secret=CLIENT_SECRET, register=False, cache_ttl=30,
        shared_cache=f"redis://:a-password@127.0.0.1:{free_port()}/0",
    )
    assert middleware.engine is not None


def test_redis_is_imported_only_for_the_option():
    import subprocess
    import sys

    code = (
        "import sys; from fastapi import FastAPI; from halvo_auth_sdk.asgi import CentralAuthMiddleware;"
        "m = CentralAuthMiddleware(FastAPI(), introspect_url='http://127.0.0.1:9/i', login_url='/l',"
        " client_id='i', client_secret='s', register=False, cache_ttl=30);"
        "print(sorted(n for n in sys.modules if n.split('.')[0] in ('redis', 'hiredis')"
        " or n == 'halvo_auth_sdk._shared_cache'))"
    )
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert shown.strip() == "[]"


# --------------------------------------------------------------------------
# The endpoint, without a shared cache: this process only.


@pytest.mark.parametrize(
    "body, secret, status",
    [
        ({"tokens": ["tok-a"]}, "wrong-secret", 403),
        ({"tokens": ["tok-a"]}, None, 403),
        ({"tokens": ["tok-a"]}, SERVICE_SECRET + "x", 403),
        (b"not json", SERVICE_SECRET, 400),
        ({"tokens": "tok-a"}, SERVICE_SECRET, 400),
        ({"token": ["tok-a"]}, SERVICE_SECRET, 400),
        (["tok-a"], SERVICE_SECRET, 400),
        ({"tokens": [1]}, SERVICE_SECRET, 400),
        ({"tokens": ["two words"]}, SERVICE_SECRET, 400),
        ({"tokens": [""]}, SERVICE_SECRET, 400),
        ({"tokens": ["tök"]}, SERVICE_SECRET, 400),
        ({"tokens": [f"tok-{n}" for n in range(1001)]}, SERVICE_SECRET, 413),
        ({"tokens": ["x" * (70 * 1024)]}, SERVICE_SECRET, 413),
        ({"tokens": []}, SERVICE_SECRET, 200),
        ({"tokens": [f"tok-{n}" for n in range(1000)]}, SERVICE_SECRET, 200),
    ],
)
def test_the_revocation_endpoint_answers_only_the_service_secret_and_a_bounded_list(central, body, secret, status):
    with serve(guarded_app(central)) as service, httpx.Client(trust_env=False) as client:
        answer = revoke(client, service.base_url, body, secret)
        assert answer.status_code == status, answer.text
        assert answer.headers["content-type"] == "application/json"
        if status == 200:
            assert answer.json() == {"revoked": len(body["tokens"]), "shared": False, "processes": 1}
        else:
            assert set(answer.json()) == {"detail"}


@pytest.mark.parametrize("method", ["GET", "PUT", "DELETE"])
def test_other_methods_on_the_revocation_path_are_guarded(central, method):
    with serve(guarded_app(central)) as service, httpx.Client(trust_env=False) as client:
        answer = client.request(method, service.base_url + REVOKE, headers={"X-Halvo-Service-Secret": SERVICE_SECRET})
        assert answer.status_code == 401


def test_without_a_shared_cache_a_revocation_drops_this_process_entries(central):
    with serve(guarded_app(central)) as service, httpx.Client(trust_env=False) as client:
        for _ in range(2):
            assert client.get(service.url("/whoami"), headers=bearer("tok-kept")).json() == {"user": "tok-kept"}
            assert client.get(service.url("/whoami"), headers=bearer("tok-gone")).json() == {"user": "tok-gone"}
        assert central.asked("tok-gone") == central.asked("tok-kept") == 1
        central.revoked.update({"tok-gone", "tok-kept"})

        answer = revoke(client, service.base_url, {"tokens": ["tok-gone", "tok-gone", "never-seen"]})
        assert answer.json() == {"revoked": 2, "shared": False, "processes": 1}
        assert client.get(service.url("/whoami"), headers=bearer("tok-gone")).status_code == 401
        # The token not named is still served from the cache.
        assert client.get(service.url("/whoami"), headers=bearer("tok-kept")).status_code == 200


def test_a_wrong_revocation_secret_is_logged_without_the_secret(central, caplog):
    with serve(guarded_app(central)) as service, httpx.Client(trust_env=False) as client:
        with caplog.at_level(logging.WARNING, logger="halvo_auth_sdk"):
            assert revoke(client, service.base_url, {"tokens": ["tok-a"]}, "guessed-secret").status_code == 403
    logged = [r.getMessage() for r in caplog.records if r.name == "halvo_auth_sdk"]
    assert any("revocation" in m for m in logged)
    assert not any("guessed-secret" in m or "tok-a" in m for m in logged)


# --------------------------------------------------------------------------
# With Redis: two services in this process, each on its own event loop.


def test_two_services_share_answers_and_a_revocation_reaches_both(central, redis):
    options = {"shared_cache": redis.url}
    with serve(guarded_app(central, **options)) as one, serve(guarded_app(central, **options)) as two, \
            httpx.Client(trust_env=False) as client:
        for service in (one, two, one, two):
            assert client.get(service.url("/whoami"), headers=bearer("tok-both")).json() == {"user": "tok-both"}
        assert central.asked("tok-both") == 1
        central.revoked.add("tok-both")

        answer = revoke(client, two.base_url, {"tokens": ["tok-both"]})
        assert answer.json() == {"revoked": 1, "shared": True, "processes": 2}
        for service in (one, two):
            assert client.get(service.url("/whoami"), headers=bearer("tok-both")).status_code == 401


def test_an_entry_that_fails_its_check_is_logged_and_the_central_service_decides(central, redis, caplog):
    keys = _shared_cache._Keys(central.url, CLIENT_ID, CLIENT_SECRET)
    place = keys.entry(hmac.digest(keys.token, b"inactive-forged", "sha256"))
    payload = json.dumps({"until": 4e9, "answer": {"active": True, "user": "mallory"}}).encode()
    redis.command("SET", place, b"\x00" * 32 + payload)
    with serve(guarded_app(central, shared_cache=redis.url)) as service, httpx.Client(trust_env=False) as client:
        with caplog.at_level(logging.WARNING, logger="halvo_auth_sdk"):
            assert client.get(service.url("/whoami"), headers=bearer("inactive-forged")).status_code == 401
    assert central.asked("inactive-forged") == 1
    assert any("fails its check" in r.getMessage() for r in caplog.records)


def test_redis_unreachable_serves_every_request_and_warns_once_per_interval(central, caplog, monkeypatch):
    monkeypatch.setattr(_shared_cache, "RETRY_LAST", 0.05)  # many reconnection attempts within the test
    monkeypatch.setattr(_shared_cache, "UNSUBSCRIBED_LIFETIME", 600.0)  # however slow the machine
    monkeypatch.setattr(_shared_cache, "WARNING_INTERVAL", 600.0)
    url = f"redis://127.0.0.1:{free_port()}/0"
    with caplog.at_level(logging.WARNING, logger="halvo_auth_sdk"):
        with serve(guarded_app(central, shared_cache=url)) as service, httpx.Client(trust_env=False) as client:
            for n in range(20):
                assert client.get(service.url("/whoami"), headers=bearer(f"tok-{n}")).status_code == 200
            assert wait_until(lambda: sum("not subscribed" in r.getMessage() for r in caplog.records) >= 1)
            for n in range(20):
                assert client.get(service.url("/whoami"), headers=bearer(f"tok-{n}")).status_code == 200
    warnings = [r for r in caplog.records if "not subscribed" in r.getMessage()]
    assert len(warnings) == 1
    assert "127.0.0.1" in warnings[0].getMessage()
    assert all(central.asked(f"tok-{n}") == 1 for n in range(20))  # the process cache still serves


def test_a_password_in_the_url_is_never_logged(central, caplog):
    url = f"redis://:s3cret-pass@127.0.0.1:{free_port()}/0"
    with caplog.at_level(logging.DEBUG, logger="halvo_auth_sdk"):
        with serve(guarded_app(central, shared_cache=url)) as service, httpx.Client(trust_env=False) as client:
            assert client.get(service.url("/whoami"), headers=bearer("tok-p")).status_code == 200
            assert wait_until(lambda: any("not subscribed" in r.getMessage() for r in caplog.records))
    assert not any("s3cret-pass" in r.getMessage() for r in caplog.records)
    assert any("redis://***@127.0.0.1" in r.getMessage() for r in caplog.records)


def test_while_unsubscribed_process_cache_entries_live_briefly_and_fully_again_once_subscribed(
    central, redis, tmp_path, monkeypatch
):
    monkeypatch.setattr(_shared_cache, "UNSUBSCRIBED_LIFETIME", 0.3)
    monkeypatch.setattr(_shared_cache, "RETRY_LAST", 0.05)
    own = redis_server.RedisServer(tmp_path).start()
    try:
        with serve(guarded_app(central, shared_cache=own.url)) as service, httpx.Client(trust_env=False) as client:

            def asked_again(token: str, times: int) -> bool:
                client.get(service.url("/whoami"), headers=bearer(token))
                return central.asked(token) >= times

            own.stop()
            assert wait_until(lambda: revoke(client, service.base_url, {"tokens": []}).json()["shared"] is False)
            # Not subscribed: the entry ends after the short lifetime, and the central service is asked again.
            assert client.get(service.url("/whoami"), headers=bearer("tok-brief")).status_code == 200
            assert wait_until(lambda: asked_again("tok-brief", 2), timeout=20)

            own.start()
            assert wait_until(lambda: revoke(client, service.base_url, {"tokens": []}).json()["shared"] is True,
                              timeout=20)
            assert client.get(service.url("/whoami"), headers=bearer("tok-long")).status_code == 200
            # Subscribed again: the same wait ends with the entry still served from the cache.
            for _ in range(3):
                time.sleep(_shared_cache.UNSUBSCRIBED_LIFETIME)
                assert client.get(service.url("/whoami"), headers=bearer("tok-long")).status_code == 200
            assert central.asked("tok-long") == 1
    finally:
        own.stop()



def test_the_digest_key_is_apart_for_every_client_and_central_service():
    key = _shared_cache.cache_key("http://127.0.0.1:9/i", CLIENT_ID, CLIENT_SECRET)
    assert len(key) == 32
    assert key == _shared_cache.cache_key("http://127.0.0.1:9/i", CLIENT_ID, CLIENT_SECRET)
    others = {
        _shared_cache.cache_key("http://127.0.0.1:9/i", CLIENT_ID, "another-secret"),
        _shared_cache.cache_key("http://127.0.0.1:9/other", CLIENT_ID, CLIENT_SECRET),
        _shared_cache.cache_key("http://127.0.0.1:9/i", "another-id", CLIENT_SECRET),
    }
    assert key not in others and len(others) == 3


def test_under_trio_the_shared_cache_stands_aside(central):
    import anyio

    async def application(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    middleware = CentralAuthMiddleware(
        application, introspect_url=central.url, login_url="/login", client_id=CLIENT_ID,
        client_secret=CLIENT_SECRET, service_secret=SERVICE_SECRET, register=False, cache_ttl=60,
        shared_cache=f"redis://127.0.0.1:{free_port()}/0",
    )

    def scope(path: str, method: str, headers: list) -> dict:
        return {"type": "http", "method": method, "path": path, "root_path": "", "query_string": b"",
                "scheme": "http", "server": ("svc", 80), "headers": [(b"host", b"svc"), *headers]}

    async def call(path: str, method: str, headers: list, body: bytes = b"") -> list:
        sent = []

        async def receive():
            return {"type": "http.request", "body": body}

        async def send(message):
            sent.append(message)

        await middleware(scope(path, method, headers), receive, send)
        return sent

    async def main():
        admitted = await call("/whoami", "GET", [(b"authorization", b"Bearer tok-trio")])
        revoked = await call("/__halvo__/revoke", "POST", [(b"x-halvo-service-secret", SERVICE_SECRET.encode())],
                             b'{"tokens": ["tok-trio"]}')
        return admitted[0]["status"], json.loads(revoked[1]["body"])

    assert anyio.run(main, backend="trio") == (200, {"revoked": 1, "shared": False, "processes": 1})
    assert middleware.engine.cached("tok-trio") is None


def test_over_tls_two_services_share_and_revoke_and_an_untrusted_redis_is_only_unreachable(central, tmp_path,
                                                                                            caplog):
    import trustme

    if not redis_server.available():
        pytest.skip("redis-server is not installed (make test installs it)")
    with redis_server.RedisServer(tmp_path, tls=trustme.CA()) as secure:
        assert secure.url.startswith("rediss://")
        options = {"shared_cache": secure.url}
        with serve(guarded_app(central, **options)) as one, serve(guarded_app(central, **options)) as two, \
                httpx.Client(trust_env=False) as client:
            for service in (one, two):
                assert client.get(service.url("/whoami"), headers=bearer("tok-tls")).status_code == 200
            assert central.asked("tok-tls") == 1
            central.revoked.add("tok-tls")
            assert revoke(client, one.base_url, {"tokens": ["tok-tls"]}).json() == {
                "revoked": 1, "shared": True, "processes": 2}
            assert client.get(two.url("/whoami"), headers=bearer("tok-tls")).status_code == 401

        # The same server with the system's trust store: its certificate is refused.
        untrusted = secure.url.partition("?")[0]
        with caplog.at_level(logging.WARNING, logger="halvo_auth_sdk"):
            with serve(guarded_app(central, shared_cache=untrusted)) as alone, httpx.Client(trust_env=False) as client:
                assert client.get(alone.url("/whoami"), headers=bearer("tok-untrusted")).status_code == 200
                assert revoke(client, alone.base_url, {"tokens": []}).json()["shared"] is False
        assert any("not subscribed" in r.getMessage() for r in caplog.records)
