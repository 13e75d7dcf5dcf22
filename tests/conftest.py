"""Shared fixtures and substitute objects.

The native modules look their module-level names up at each use, so the unit
tests bind substitutes (``httpx``, ``os``, ``JSONResponse``, ...) on the module
attributes with ``monkeypatch``. Anything that crosses the network is tested
against real servers on 127.0.0.1 (see ``peers.py`` and
``testing/fake_central.py``).
"""

from __future__ import annotations

import asyncio
import ssl
import sys
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest

# The fake central service lives at the top of the repository, shared with
# bench/ and tools/, and is not part of the installed package.
REPOSITORY = str(Path(__file__).resolve().parents[1])
if REPOSITORY not in sys.path:
    sys.path.append(REPOSITORY)

from testing import redis_server  # noqa: E402
from testing.fake_central import FakeCentral  # noqa: E402

# Every environment variable the package reads, plus the ones that would send
# the HTTP client through a proxy instead of straight to 127.0.0.1.
SYSTEM_VARIABLES = (
    "SECRETS_PROVIDER",
    "HALVO_SERVICE_SECRET",
    "AUTH_INTROSPECT_URL",
    "AUTH_LOGIN_URL",
    "HALVO_CLIENT_ID",
    "HALVO_CLIENT_SECRET",
    "SERVICE_NAME",
    "SERVICE_BASE_URL",
    "AUTH_REGISTER_URL",
)
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in SYSTEM_VARIABLES + PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def env(monkeypatch):
    """A monkeypatch on an environment without any of the package's settings.

    The secret cache is one per process, so it is emptied before and after:
    a value cached under one environment must not answer under another.
    """
    from halvo_auth_sdk.keystash import get_secret

    clean_environment(monkeypatch)
    get_secret.cache_clear()
    yield monkeypatch
    get_secret.cache_clear()


# The two ways of installing the guard. Tests of the rules both share ask for
# the ``install`` fixture and run once for each.
CONTRACT, NATIVE = "add_central_auth", "CentralAuthMiddleware"


def install_guard(app, install: str) -> None:
    """Guard ``app`` one way or the other, its settings from the environment."""
    if install == CONTRACT:
        from halvo_auth_sdk.middleware import add_central_auth

        add_central_auth(app)
    else:
        from halvo_auth_sdk.asgi import CentralAuthMiddleware

        app.add_middleware(CentralAuthMiddleware)  # built, and the environment read, at start-up


@pytest.fixture(scope="module", params=(CONTRACT, NATIVE))
def install(request):
    return request.param


@pytest.fixture
def peer():
    with FakeCentral() as p:
        yield p


@pytest.fixture(scope="module")
def central():
    """One fake central service per test module; modules reset it per test."""
    with FakeCentral() as peer:
        yield peer


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    """Debian's redis-server on a free loopback port, one per test module."""
    if not redis_server.available():
        pytest.skip("redis-server is not installed (make test installs it)")
    with redis_server.RedisServer(tmp_path_factory.mktemp("redis")) as server:
        yield server


@pytest.fixture
def client():
    """A plain HTTP client: no proxy from the environment, redirects left to the test."""
    with httpx.Client(timeout=10, trust_env=False, follow_redirects=False) as c:
        yield c


def run(awaitable):
    """Await ``awaitable`` on a fresh asyncio event loop and return its result."""

    async def main():
        return await awaitable

    return asyncio.run(main())


# --------------------------------------------------------------------------
# A stand-in application: offers exactly the three methods installation uses.


class RecordingApp:
    """Records include_router / on_event / middleware calls, in order."""

    def __init__(self, routes=()):
        self.routes = list(routes)
        self.calls: list[tuple] = []

    def include_router(self, *args, **kwargs):
        self.calls.append(("include_router", args, kwargs))
        return "ignored"

    def on_event(self, *args, **kwargs):
        self.calls.append(("on_event", args, kwargs))

        def register(*fargs, **fkwargs):
            self.calls.append(("on_event()", fargs, fkwargs))
            return "ignored"

        return register

    def middleware(self, *args, **kwargs):
        self.calls.append(("middleware", args, kwargs))

        def register(*fargs, **fkwargs):
            self.calls.append(("middleware()", fargs, fkwargs))
            return "ignored"

        return register

    def registered(self, kind: str) -> list:
        return [call[1][0] for call in self.calls if call[0] == kind + "()"]

    @property
    def bootstrap(self):
        return self.registered("on_event")[-1]

    @property
    def central_auth(self):
        return self.registered("middleware")[-1]


@pytest.fixture
def installed():
    """Install on a fresh RecordingApp; returns the app."""
    from halvo_auth_sdk import middleware

    def install(routes=()):
        app = RecordingApp(routes)
        middleware.add_central_auth(app)
        return app

    return install


# --------------------------------------------------------------------------
# A stand-in request for the guard.


class RecordingMapping(dict):
    """A dict whose ``get`` calls are recorded in a shared log."""

    def __init__(self, label, log, items=None):
        super().__init__(items or {})
        self._label = label
        self._log = log

    def get(self, *args):
        self._log.append((self._label, args))
        return super().get(*args)


class RecordingState:
    def __init__(self, log):
        object.__setattr__(self, "_log", log)

    def __setattr__(self, name, value):
        self._log.append(("state", name, value))
        object.__setattr__(self, name, value)


class FakeURL:
    def __init__(self, path, text):
        self.path = path
        self._text = text

    def __str__(self):
        return self._text


def make_request(path="/orders", headers=None, cookies=None, url_text=None, method="GET"):
    """A request with ``scope``/``url``/``headers``/``cookies``/``state``; ``request.log`` lists their use."""
    log: list = []
    return SimpleNamespace(
        scope={"type": "http", "method": method, "path": path, "root_path": ""},
        url=FakeURL(path, url_text if url_text is not None else "http://testserver" + path),
        headers=RecordingMapping("headers.get", log, headers),
        cookies=RecordingMapping("cookies.get", log, cookies),
        state=RecordingState(log),
        log=log,
    )


# --------------------------------------------------------------------------
# A stand-in for the httpx module.


class FakeResponse:
    def __init__(self, module):
        self._module = module

    def _maybe_fail(self, step):
        self._module.events.append((step,))
        if step in self._module.fail:
            raise self._module.fail[step]

    @property
    def status_code(self):
        self._maybe_fail("status_code")
        return self._module.status_code

    @property
    def text(self):
        self._maybe_fail("text")
        return self._module.text

    def json(self):
        self._maybe_fail("json")
        return self._module.json_data


class FakeClient:
    def __init__(self, module):
        self._module = module

    async def __aenter__(self):
        self._module.events.append(("aenter",))
        if "aenter" in self._module.fail:
            raise self._module.fail["aenter"]
        return self

    async def __aexit__(self, *exc_info):
        self._module.events.append(("aexit", exc_info))
        if "aexit" in self._module.fail:
            raise self._module.fail["aexit"]
        return self._module.aexit_result

    async def post(self, *args, **kwargs):
        self._module.events.append(("post", args, kwargs))
        if self._module.post_hook is not None:
            await self._module.post_hook()
        if "post" in self._module.fail:
            raise self._module.fail["post"]
        return FakeResponse(self._module)


class FakeHttpx:
    """Records client creation, the post call and the response reads in ``events``.

    ``fail`` maps a step ("create", "aenter", "post", "json", "status_code",
    "text", "aexit") to the exception that step raises.
    """

    def __init__(self, *, json_data=None, status_code=200, text="", with_ssl=True):
        self.events: list[tuple] = []
        self.fail: dict[str, BaseException] = {}
        self.json_data = {"active": True} if json_data is None else json_data
        self.status_code = status_code
        self.text = text
        self.aexit_result = None
        self.post_hook = None
        self.ssl_contexts: list[object] = []
        if with_ssl:
            self.create_ssl_context = self._create_ssl_context

    def _create_ssl_context(self, *args, **kwargs):
        # A real context: the guard keeps the first one for the whole process,
        # and later tests may hand it to the real httpx.
        context = ssl.create_default_context()
        self.ssl_contexts.append(context)
        return context

    def AsyncClient(self, *args, **kwargs):
        self.events.append(("AsyncClient", args, kwargs))
        if "create" in self.fail:
            raise self.fail["create"]
        return FakeClient(self)

    def steps(self):
        return [event[0] for event in self.events]

    def event(self, step):
        matches = [event for event in self.events if event[0] == step]
        assert len(matches) == 1, (step, self.events)
        return matches[0]


@pytest.fixture
def fake_httpx(monkeypatch):
    """Bind a FakeHttpx as the middleware module's ``httpx``."""
    from halvo_auth_sdk import middleware

    fake = FakeHttpx()
    monkeypatch.setattr(middleware, "httpx", fake)
    return fake


@pytest.fixture
def response_recorders(monkeypatch):
    """Bind recording stand-ins for JSONResponse and RedirectResponse.

    The guard's own answers then come back as ("json", args, kwargs) or
    ("redirect", args, kwargs) tuples.
    """
    from halvo_auth_sdk import middleware

    def json_response(*args, **kwargs):
        return ("json", args, kwargs)

    def redirect_response(*args, **kwargs):
        return ("redirect", args, kwargs)

    monkeypatch.setattr(middleware, "JSONResponse", json_response)
    monkeypatch.setattr(middleware, "RedirectResponse", redirect_response)
    return SimpleNamespace(json=json_response, redirect=redirect_response)
