"""Test a guarded service without a real central authentication service.

``FakeCentral`` is a central service on 127.0.0.1 (real HTTP, served from a
thread of its own) that knows the users a test adds and answers the guard's
introspections and the service's registration as a real one does::

    with FakeCentral() as central:
        token = central.add_user("ada", roles=["admin"])
        app.add_middleware(CentralAuthMiddleware, **central.options())
        with TestClient(app) as client:
            client.get("/me", headers={"Authorization": f"Bearer {token}"})

For pytest, ``pytest_plugins = ["halvo_auth_sdk.testing"]`` in a
``conftest.py`` gives each test that asks for it a ``halvo_central`` fixture
(a started ``FakeCentral``). Nothing is registered with pytest otherwise.
"""

from __future__ import annotations

import hmac
import secrets
import threading
import time
from collections.abc import Iterable, Iterator
from typing import Any

from halvo_auth_sdk.testing._server import Answer, Received, ScriptedCentral

__all__ = ["FakeCentral", "Received"]

LOGIN_PAGE = b"<!doctype html><title>Sign in</title><p>The fake central service's sign-in page.</p>"


def _same(given: str | None, expected: str) -> bool:
    return given is not None and hmac.compare_digest(given.encode(), expected.encode())


class FakeCentral:
    """A central authentication service for tests, on a free loopback port.

    It answers

    * ``POST /introspect``: for the client id and secret it was made with,
      ``{"active": true, "user": <name>, "roles": [...], "iat", "exp", ...}``
      for a token from ``add_user`` (plus the user's extra claims),
      ``{"active": false}`` for any other token or a revoked one; other
      client credentials get 401;
    * ``POST /register?name=...&base_url=...``: with the service secret, 200
      ``{"registered": name, "base_url": base_url}``; 403 without it;
    * ``GET /login``: a sign-in page (browsers without a token are sent there).

    Every request it receives is kept in ``requests`` (method, path, query,
    headers, body).
    """

    def __init__(
        self,
        *,
        client_id: str = "fake-central-client",
        client_secret: str = "fake-central-client-secret",
        service_secret: str = "fake-central-service-secret",
        service_name: str = "service-under-test",
        service_base_url: str = "http://testserver",
        token_lifetime: float = 3600.0,
    ) -> None:
        self.client_id = client_id
        self.client_secret = client_secret
        self.service_secret = service_secret
        self.service_name = service_name
        self.service_base_url = service_base_url
        self.token_lifetime = token_lifetime
        self._answers: dict[str, dict[str, Any]] = {}
        self._lock = threading.Lock()
        self._server = ScriptedCentral(self._answer)

    # -------------------------------------------------------------- the users

    def add_user(self, name: str, roles: Iterable[str] = (), **claims: Any) -> str:
        """A new token for ``name`` with ``roles``; ``claims`` are added to its
        introspection answer (``scope="read write"``, ``exp=...``, even
        ``user={...}`` for a user object)."""
        now = int(time.time())
        answer: dict[str, Any] = {
            "active": True,
            "user": name,
            "roles": list(roles),
            "iat": now,
            "exp": now + int(self.token_lifetime),
        }
        answer.update(claims)
        token = secrets.token_urlsafe(24)
        with self._lock:
            self._answers[token] = answer
        return token

    def revoke(self, token: str) -> None:
        """The token is no longer active (a cache in front may still hold it)."""
        with self._lock:
            self._answers.pop(token, None)

    # ------------------------------------------------------- where it listens

    @property
    def url(self) -> str:
        """Its base URL, ``http://127.0.0.1:<port>``."""
        if self._server.port is None:
            raise RuntimeError("the fake central service is not started: use it as `with FakeCentral() as central:`")
        return self._server.url("")

    def environ(self) -> dict[str, str]:
        """The environment variables of a service guarded against it (the
        four the guard reads and the four of the start-up registration)."""
        return {
            "AUTH_INTROSPECT_URL": self.url + "/introspect",
            "AUTH_LOGIN_URL": self.url + "/login",
            "HALVO_CLIENT_ID": self.client_id,
            "HALVO_CLIENT_SECRET": self.client_secret,
            "SERVICE_NAME": self.service_name,
            "SERVICE_BASE_URL": self.service_base_url,
            "AUTH_REGISTER_URL": self.url + "/register",
            "HALVO_SERVICE_SECRET": self.service_secret,
        }

    def options(self) -> dict[str, str]:
        """The same settings as keyword options of ``CentralAuthMiddleware``."""
        return {
            "introspect_url": self.url + "/introspect",
            "login_url": self.url + "/login",
            "client_id": self.client_id,
            "client_secret": self.client_secret,
            "service_name": self.service_name,
            "service_base_url": self.service_base_url,
            "register_url": self.url + "/register",
            "service_secret": self.service_secret,
        }

    @property
    def requests(self) -> list[Received]:
        """What it received, in order."""
        return self._server.requests

    # ---------------------------------------------------------------- serving

    def start(self) -> FakeCentral:
        self._server.start()
        return self

    def close(self) -> None:
        self._server.close()

    def __enter__(self) -> FakeCentral:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _answer(self, received: Received) -> Answer:
        if received.method == "POST" and received.path == "/introspect":
            return self._introspect(received)
        if received.method == "POST" and received.path == "/register":
            return self._register(received)
        if received.method in ("GET", "HEAD") and received.path == "/login":
            return Answer(body=LOGIN_PAGE, content_type="text/html; charset=utf-8")
        return Answer.json({"detail": "Not Found"}, status=404)

    def _introspect(self, received: Received) -> Answer:
        if not (
            _same(received.header("x-client-id"), self.client_id)
            and _same(received.header("x-client-secret"), self.client_secret)
        ):
            return Answer.json({"detail": "Invalid client credentials"}, status=401)
        scheme, _, token = (received.header("authorization") or "").partition(" ")
        with self._lock:
            answer = self._answers.get(token.strip()) if scheme.lower() == "bearer" else None
        return Answer.json(answer if answer is not None else {"active": False})

    def _register(self, received: Received) -> Answer:
        if not _same(received.header("x-halvo-service-secret"), self.service_secret):
            return Answer.json({"detail": "Forbidden"}, status=403)
        query = dict(received.query)
        name, base_url = query.get("name", ""), query.get("base_url", "")
        if not name or not base_url.startswith(("http://", "https://")):
            return Answer.json(
                {"detail": "Query parameters name and base_url (an http or https URL) are required"}, status=400
            )
        return Answer.json({"registered": name, "base_url": base_url.rstrip("/")})


try:
    import pytest
except ImportError:  # FakeCentral works without pytest
    pass
else:

    @pytest.fixture
    def halvo_central() -> Iterator[FakeCentral]:
        """A started ``FakeCentral``, one per test."""
        with FakeCentral() as central:
            yield central
