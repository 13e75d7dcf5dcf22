"""A fleet of processes behind one central service: revocations reach every
service, and services share one cache on Redis.

Real servers on 127.0.0.1 only: the development central service and the
services under uvicorn, Debian's redis-server started by the test.
"""

from __future__ import annotations

import threading

import httpx
import pytest
from fastapi import FastAPI, Request

from devserver.central import create_app as central_app
from devserver.settings import load_settings
from peers import free_port, serve, wait_until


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
