"""Hostile input: whatever arrives, every outcome is a documented one.

Property-based tests (hypothesis) feed the request guard arbitrary paths,
authorization headers, cookies and accept values, and arbitrary answers of
the central service (any JSON, bodies that are not JSON, invalid UTF-8,
other encodings, huge and deeply nested bodies, failed exchanges). Each
outcome is compared with a small reference model of the guard's rules, and
only an answer whose "active" member is JSON true may ever reach the
application. The same for the routes endpoint's secret header and for
secret names given to get_secret.

The guard is driven directly with substitutes bound on the module (fast);
one variant sends real requests to the guarded service under uvicorn, with a
real central service peer, for a bounded number of examples.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import string
import subprocess
import sys
import textwrap
import urllib.parse
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest
from fastapi import HTTPException
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from halvo_auth_sdk import halvo_routes, keystash, middleware

INTROSPECT_URL = "http://central.test/introspect"
LOGIN_URL = "http://central.test/login"
CLIENT_ID = "hostile-client"
CLIENT_SECRET = "hostile-client-secret"
INTERNAL_PREFIX = "/__halvo__"
PUBLIC_PATHS = ("/health", "/docs", "/openapi.json")

# HALVO_HYPOTHESIS_EXAMPLES scales the example counts (the valgrind run uses few).
EXAMPLES = int(os.environ.get("HALVO_HYPOTHESIS_EXAMPLES", 400))
FAST = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
REAL = settings(max_examples=max(EXAMPLES // 10, 5), deadline=None, suppress_health_check=[HealthCheck.too_slow])


@contextlib.contextmanager
def environment(**values):
    """Sets (str) or removes (None) environment variables for the block."""
    saved = {name: os.environ.get(name) for name in values}
    try:
        for name, value in values.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@contextlib.contextmanager
def bound(module, **attributes):
    """Binds substitutes on a module's attributes for the block."""
    saved = {name: getattr(module, name) for name in attributes}
    try:
        for name, value in attributes.items():
            setattr(module, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(module, name, value)


class App:
    def include_router(self, router):
        pass

    def on_event(self, kind):
        return lambda function: None

    def middleware(self, kind):
        return lambda function: setattr(self, "guard", function)


@pytest.fixture(scope="module")
def guard():
    with environment(
        AUTH_INTROSPECT_URL=INTROSPECT_URL,
        AUTH_LOGIN_URL=LOGIN_URL,
        HALVO_CLIENT_ID=CLIENT_ID,
        HALVO_CLIENT_SECRET=CLIENT_SECRET,
    ):
        app = App()
        middleware.add_central_auth(app)
    return app.guard


# --------------------------------------------------------------------------
# The reference model of the guard.


def is_internal(path):
    return path == INTERNAL_PREFIX + "/routes"


def usable(token):
    """Only a token that can be forwarded in a header counts."""
    return isinstance(token, str) and token != "" and all("!" <= c <= "~" for c in token)


def token_of(authorization, cookie):
    if authorization and authorization.lower().startswith("bearer "):
        token = authorization.split(" ")[1]
        if usable(token):
            return token
    return cookie if usable(cookie) else None


def decode(body):
    """The answer as the HTTP client library decodes it, or the exception."""
    try:
        return httpx.Response(200, content=body).json(), None
    except Exception as error:  # what the library raises is the library's
        return None, error


def expected_outcome(path, url_text, authorization, cookie, accept, answer):
    """("app", user, roles) | ("app-untouched",) (reached anonymously) | ("json", status, detail) |
    ("redirect", location) | ("raises", exception type)."""
    if is_internal(path) or path in PUBLIC_PATHS:
        return ("app-untouched",)
    token = token_of(authorization, cookie)
    if not token:
        if "text/html" in (accept if accept is not None else ""):
            try:
                location = LOGIN_URL + "?redirect_url=" + urllib.parse.quote(url_text, safe="")
            except Exception as error:
                return ("raises", type(error))
            return ("redirect", location)
        return ("json", 401, "Unauthorized")
    if answer[0] == "raise":
        error = answer[1]
        if isinstance(error, Exception):
            return ("json", 503, "Auth service unreachable")
        return ("raises", type(error))
    data, error = decode(answer[2])
    if error is not None or not isinstance(data, dict):
        return ("json", 503, "Auth service unreachable")
    if data.get("active") is not True:
        return ("json", 401, "Session expired")
    return ("app", data.get("user"), data.get("roles"))


# --------------------------------------------------------------------------
# Substitutes for the guard's collaborators.


class Recorder:
    """httpx stand-in: one client per introspection, recording what it is asked."""

    def __init__(self, answer):
        self.answer = answer
        self.posts = []
        self.entered = self.exited = 0

    def AsyncClient(self, **kwargs):
        assert kwargs.get("timeout") == 3
        return RecordingClient(self)


class RecordingClient:
    def __init__(self, recorder):
        self.recorder = recorder

    async def __aenter__(self):
        self.recorder.entered += 1
        return self

    async def __aexit__(self, *exc_info):
        self.recorder.exited += 1

    async def post(self, url, **kwargs):
        self.recorder.posts.append((url, kwargs))
        if self.recorder.answer[0] == "raise":
            raise self.recorder.answer[1]
        _, status, body = self.recorder.answer
        return httpx.Response(status, content=body)


def json_answer(content, status_code=200):
    return ("json", status_code, content["detail"])


def redirect_answer(location):
    return ("redirect", location)


class URL:
    def __init__(self, path, text):
        self.path = path
        self.text = text

    def __str__(self):
        return self.text


def run_guard(guard, path, url_text, authorization, cookie, accept, answer):
    headers = {}
    if authorization is not None:
        headers["authorization"] = authorization
    if accept is not None:
        headers["accept"] = accept
    cookies = {} if cookie is None else {"access_token": cookie}
    request = SimpleNamespace(
        scope={"type": "http", "method": "GET", "path": path, "root_path": ""},
        url=URL(path, url_text),
        headers=headers,
        cookies=cookies,
        state=SimpleNamespace(),
    )
    reached = []
    downstream_response = object()

    async def downstream(r):
        assert r is request
        # request.state and request.user read the scope.
        reached.append((dict(r.scope.get("state", {})), r.scope.get("user")))
        return downstream_response

    recorder = Recorder(answer)
    with bound(middleware, httpx=recorder, JSONResponse=json_answer, RedirectResponse=redirect_answer):
        coroutine = guard(request, downstream)
        try:
            coroutine.send(None)
        except StopIteration as stop:
            result = stop.value
        except BaseException as error:  # noqa: BLE001 - the outcome under test
            result = ("raises", type(error))
        else:
            raise AssertionError("the guard suspended on non-suspending substitutes")
    if result is downstream_response:
        assert len(reached) == 1
        state, user = reached[0]
        if user.is_authenticated:
            result = ("app", state["user"], state["roles"])
        else:  # public and internal paths: anonymously
            assert state == {"user": None, "roles": []}
            result = ("app-untouched",)
    else:
        assert not reached, "the application was reached with a refusal"
    return result, recorder


def same(a, b):
    """Equality that treats NaN like itself (JSON answers may carry NaN)."""
    return json.dumps(a) == json.dumps(b)


# --------------------------------------------------------------------------
# Strategies.

ANY_CHARACTER = st.one_of(st.characters(), st.characters(categories=["Cs", "Cc", "Zs"]), st.sampled_from("\x00\r\n\t "))
ANY_TEXT = st.text(ANY_CHARACTER, max_size=40)
PATH_CHARACTER = st.characters(exclude_categories=["Cs"])  # URLs decode to real characters only

paths = st.one_of(
    st.sampled_from(
        ["/", "/__halvo__", "/__halvo__/", "/__halvo__/routes", "/__halvo__admin", "/__halvo_", "/health",
         "/health/", "/HEALTH", "/docs", "/docs/", "/docsearch", "/openapi.json", "/openapi", "/orders", ""]
    ),
    st.builds(
        lambda prefix, rest: prefix + rest,
        st.sampled_from(["/__halvo__", "/__halvo__/", "/health", "/docs", "/openapi.json", "/", ""]),
        st.text(PATH_CHARACTER, max_size=20),
    ),
)
json_scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=12))
def json_containers(children):
    return st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4)


json_values = st.recursive(json_scalars, json_containers, max_leaves=12)
activities = st.one_of(st.just(True), st.just(True), json_values, st.sampled_from(["true", "false", 1, 1.0, [True], {"x": 1}]))
answer_objects = st.one_of(
    st.fixed_dictionaries({"active": activities}, optional={"user": json_values, "roles": json_values}),
    st.dictionaries(st.text(max_size=8), json_values, max_size=5),
)


def bodies(objects=answer_objects, values=json_values):
    return st.one_of(
        objects.map(lambda o: json.dumps(o).encode()),
        objects.map(lambda o: json.dumps(o, ensure_ascii=False).encode()),
        values.map(lambda v: json.dumps(v).encode()),  # any JSON, object or not
        objects.map(lambda o: json.dumps(o).encode("utf-16")),  # another encoding JSON allows
        objects.map(lambda o: json.dumps(o, ensure_ascii=False).encode() + b"\xff"),  # invalid UTF-8
        objects.map(lambda o: b"\xef\xbb\xbf" + json.dumps(o).encode()),  # a byte-order mark
        st.binary(max_size=64),
        st.sampled_from([b"", b"null", b"[]", b"{}", b"{", b"true", b'"active"', b'{"active": tru}', b"\xff\xfe\x00"]),
    )


exchange_failures = st.sampled_from(
    [httpx.ConnectError, httpx.ConnectTimeout, httpx.ReadTimeout, httpx.RemoteProtocolError, httpx.ReadError,
     OSError, ValueError, RuntimeError, UnicodeDecodeError, asyncio.CancelledError]
)


def failure(exception_class):
    if exception_class is UnicodeDecodeError:
        return UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")
    return exception_class("injected")


granting_bodies = st.fixed_dictionaries({"active": st.just(True)}, optional={"user": json_values, "roles": json_values}).map(
    lambda o: json.dumps(o).encode()
)
answers = st.one_of(
    st.tuples(st.just("body"), st.sampled_from([200, 200, 401, 403, 500, 503]), bodies()),
    st.tuples(st.just("body"), st.sampled_from([200, 500]), granting_bodies),
    st.tuples(st.just("raise"), exchange_failures.map(failure)),
)
authorizations = st.one_of(
    st.none(),
    ANY_TEXT,
    st.builds(
        lambda scheme, separator, token, rest: scheme + separator + token + rest,
        st.sampled_from(["Bearer", "bearer", "BEARER", "bEaReR", "Basic", "Bearer\t", "Bearer:", "Bear", "\u0130Bearer"]),
        st.sampled_from([" ", "  ", "", "\t", " \t"]),
        ANY_TEXT,
        st.sampled_from(["", " extra words", "  x", " "]),
    ),
)
cookies = st.one_of(st.none(), st.just(""), ANY_TEXT)
accepts = st.one_of(
    st.none(),
    ANY_TEXT,
    st.builds(lambda a, b: a + "text/html" + b, ANY_TEXT, ANY_TEXT),
    st.sampled_from(["text/html", "TEXT/HTML", "text/htm", "application/json", "*/*", ""]),
)
queries = st.one_of(st.just(""), st.text(PATH_CHARACTER, max_size=20).map(lambda q: "?" + q))


# --------------------------------------------------------------------------
# The guard, driven directly.


@FAST
@given(path=paths, query=queries, authorization=authorizations, cookie=cookies, accept=accepts, answer=answers)
# Text without a UTF-8 form (lone surrogates) in a cookie or a header: read as
# unusable, never an error.
@example(path="/orders", query="", authorization=None, cookie="\ud800", accept=None, answer=("body", 200, b'{"active": true}'))
@example(path="/orders", query="", authorization="Bearer \udfff", cookie=None, accept="\ud800", answer=("body", 200, b'{"active": true}'))
@example(path="/orders", query="", authorization="Bearer ok \ud800", cookie=None, accept=None, answer=("body", 200, b'{"active": true}'))
def test_guard_outcome_is_always_a_documented_one(guard, path, query, authorization, cookie, accept, answer):
    url_text = "http://service.test" + path + query
    outcome, recorder = run_guard(guard, path, url_text, authorization, cookie, accept, answer)
    expected = expected_outcome(path, url_text, authorization, cookie, accept, answer)
    event(f"outcome: {expected[:3] if expected[0] == 'json' else expected[0]}")
    if expected[0] == "app":
        assert outcome[0] == "app" and same(outcome[1:], expected[1:]), (outcome, expected)
    else:
        assert outcome == expected

    token = token_of(authorization, cookie)
    introspected = not (is_internal(path) or path in PUBLIC_PATHS) and bool(token)
    if introspected:
        # Exactly one exchange, with exactly these headers, and the client closed.
        assert len(recorder.posts) == 1
        url, kwargs = recorder.posts[0]
        assert url == INTROSPECT_URL and list(kwargs) == ["headers"]
        assert list(kwargs["headers"].items()) == [
            ("Authorization", "Bearer " + token),
            ("X-Client-Id", CLIENT_ID),
            ("X-Client-Secret", CLIENT_SECRET),
        ]
        assert recorder.entered == recorder.exited == 1
    else:
        assert recorder.posts == [] and recorder.entered == 0

    if outcome[0] == "app":
        # Only an answer whose "active" member is JSON true gets here.
        data, _ = decode(answer[2])
        assert data["active"] is True


# --------------------------------------------------------------------------
# Objects that are not what a framework would pass: the guard may raise (the
# framework then answers with its server error) but must never crash, raise a
# SystemError (an error the native code failed to report properly), or let a
# request reach the application without an answer whose "active" is True.


class Raising:
    """Every operation raises."""

    def __getattr__(self, name):
        raise LookupError(name)

    def __str__(self):
        raise LookupError("str")

    def __eq__(self, other):
        raise LookupError("eq")

    def __bool__(self):
        raise LookupError("bool")

    def __contains__(self, item):
        raise LookupError("contains")

    __hash__ = object.__hash__


class Text(str):
    """A str subclass whose methods answer oddly."""

    def lower(self):
        return 42

    def split(self, *args):
        return ()


class Shouting(str):
    def lower(self):
        return "BEARER " + self


class Mapping:
    def __init__(self, value):
        self.value = value

    def get(self, *args):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Answers(dict):
    """An introspection answer whose get() answers as it likes."""

    def __init__(self, active):
        super().__init__(active=active)
        self.active = active

    def get(self, key, *default):
        if key == "active":
            return self.active
        raise KeyError(key)


ODD = [None, 0, 1, -1, 2**100, 1.5, b"Bearer x", bytearray(b"x"), "", " ", "Bearer ", "bearer  x", "Bearer x",
       Text("Bearer x"), Shouting("x"), [], ["Bearer", "x"], {}, (), object(), Raising(), "text/html", b"text/html",
       ValueError("value"), True, False]
odd_values = st.sampled_from(range(len(ODD))).map(lambda i: ODD[i])


class OddResponse:
    def __init__(self, payload):
        self.payload = payload

    def json(self):
        if isinstance(self.payload, BaseException):
            raise self.payload
        return self.payload


class OddHttpx:
    def __init__(self, payload):
        self.payload = payload

    def AsyncClient(self, **kwargs):
        return self

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return None

    async def post(self, url, **kwargs):
        return OddResponse(self.payload)


@FAST
@given(
    path=st.one_of(odd_values, paths),
    url_text=st.one_of(st.just("http://service.test/x"), odd_values),
    authorization=odd_values,
    cookie=odd_values,
    accept=odd_values,
    state=st.sampled_from(["namespace", "raising"]),
    payload=st.one_of(
        odd_values,
        st.sampled_from([True, False, "true", 1, None, Raising()]).map(Answers),
        json_values.map(lambda v: {"active": True, "user": v}),
    ),
    downstream=st.sampled_from(["awaitable", "not awaitable", "raises"]),
)
def test_guard_survives_odd_objects(guard, path, url_text, authorization, cookie, accept, state, payload, downstream):
    class OddURL:
        def __init__(self):
            self.path = path

        def __str__(self):
            if isinstance(url_text, str):
                return url_text
            raise LookupError("url")

    request = SimpleNamespace(
        scope={"type": "http", "method": "GET", "path": path, "root_path": ""},
        url=OddURL(),
        headers=HeaderMap(authorization, accept),
        cookies=Mapping(cookie),
        state=SimpleNamespace() if state == "namespace" else Raising(),
    )
    reached = []

    async def reach(r):
        reached.append(True)
        return "reached"

    def call_next(r):
        if downstream == "awaitable":
            return reach(r)
        if downstream == "raises":
            raise LookupError("downstream")
        return 42

    with bound(middleware, httpx=OddHttpx(payload), JSONResponse=json_answer, RedirectResponse=redirect_answer):
        try:
            guard(request, call_next).send(None)
        except StopIteration as stop:
            outcome = stop.value
        except SystemError:
            raise
        except Exception as error:
            outcome = ("raised", type(error))
    event(f"outcome: {outcome if outcome == 'reached' else outcome[0]}")
    assert outcome == "reached" or outcome[0] in ("json", "redirect", "raised"), outcome
    if reached and not (isinstance(path, str) and (is_internal(path) or path in PUBLIC_PATHS)):
        # Past the guard on a guarded path: only with an answer whose "active" is True.
        assert isinstance(payload, dict) and payload.get("active") is True


class HeaderMap:
    def __init__(self, authorization, accept):
        self.values = {"authorization": authorization, "accept": accept}

    def get(self, name, *default):
        value = self.values.get(name.lower())
        if isinstance(value, BaseException):
            raise value
        return value


HUGE = 8 * 1024 * 1024


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param(json.dumps({"active": True, "user": "u", "roles": ["r"], "pad": "x" * HUGE}).encode(), "app", id="huge active"),
        pytest.param(json.dumps({"active": False, "pad": ["x"] * (HUGE // 8)}).encode(), "expired", id="huge inactive"),
        pytest.param(b'{"active": true, "pad": "' + b"\xff" * HUGE + b'"}', "unreachable", id="huge invalid UTF-8"),
        pytest.param(b"[" * 200_000 + b"]" * 200_000, "unreachable", id="deeply nested array"),
        pytest.param(b'{"a":' * 100_000 + b"1" + b"}" * 100_000, "unreachable", id="deeply nested object"),
        pytest.param(b"{" + b" " * HUGE, "unreachable", id="huge truncated"),
        pytest.param(json.dumps([{"active": True}] * 100_000).encode(), "unreachable", id="huge array"),
        # the interpreter refuses to convert integers of more than 4300 digits
        pytest.param(b'{"active": true, "user": ' + b"1" * 100_000 + b"}", "unreachable", id="huge number"),
    ],
)
def test_guard_huge_and_deep_answers(guard, body, expected):
    outcome, _ = run_guard(guard, "/orders", "http://service.test/orders", "Bearer t", None, None, ("body", 200, body))
    labels = {("json", 401, "Session expired"): "expired", ("json", 503, "Auth service unreachable"): "unreachable"}
    assert ("app" if outcome[0] == "app" else labels.get(outcome, outcome)) == expected


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, asyncio.CancelledError, GeneratorExit])
def test_guard_lets_non_exception_failures_through(guard, error):
    outcome, recorder = run_guard(guard, "/orders", "http://service.test/orders", "Bearer t", None, None, ("raise", error()))
    assert outcome == ("raises", error)
    assert recorder.entered == recorder.exited == 1  # the client is closed on the way out


TRUST_STORE_SCRIPT = textwrap.dedent(
    """
    import asyncio, os, sys
    from types import SimpleNamespace
    import httpx
    from halvo_auth_sdk import middleware

    os.environ.update(AUTH_INTROSPECT_URL=sys.argv[1], HALVO_CLIENT_ID="id", HALVO_CLIENT_SECRET="secret")

    class App:
        def include_router(self, router): pass
        def on_event(self, kind): return lambda f: None
        def middleware(self, kind): return lambda f: setattr(self, "guard", f)

    app = App()
    middleware.add_central_auth(app)
    middleware.JSONResponse = lambda content, status_code: status_code

    class URL:
        path = "/orders"
        def __str__(self): return "http://service.test/orders"

    async def downstream(request):
        return "reached"

    def guard():
        request = SimpleNamespace(scope={"type": "http", "method": "GET", "path": "/orders"}, url=URL(),
                                  headers={"authorization": "Bearer t"}, cookies={}, state=SimpleNamespace())
        return asyncio.run(app.guard(request, downstream))

    class Client:
        async def __aenter__(self): return self
        async def __aexit__(self, *exc_info): pass
        async def post(self, url, **kwargs): return httpx.Response(200, json={"active": True})

    middleware.httpx = SimpleNamespace(AsyncClient=lambda **kwargs: Client(), create_ssl_context=lambda: "not a context")
    print(guard())
    middleware.httpx = httpx
    print(guard())
    """
)


def test_a_substitute_bound_first_leaves_the_real_clients_their_trust_store():
    # The trust store is built once and kept; one built by whatever module was
    # bound at the first introspection (a test double, say) must not be handed
    # to the clients of the real module bound afterwards.
    from testing.fake_central import Answer, FakeCentral

    with FakeCentral() as peer:
        peer.answer(Answer.json({"active": True, "user": "u"}))
        result = subprocess.run(
            [sys.executable, "-c", TRUST_STORE_SCRIPT, peer.url("/introspect")], capture_output=True, text=True, timeout=60
        )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["reached", "reached"]


# --------------------------------------------------------------------------
# The routes endpoint's secret header.

ENVIRONMENT_TEXT = st.text(st.characters(exclude_categories=["Cs"], exclude_characters="\x00"), max_size=30)


@FAST
@given(
    secret=st.one_of(st.none(), st.just(""), ENVIRONMENT_TEXT),
    header=st.one_of(st.none(), ANY_TEXT, st.binary(max_size=10), st.integers(), st.just("__secret__"),
                     st.sampled_from(["__secret__ ", " __secret__", "__SECRET__", "__secret__\x00"])),
)
def test_routes_endpoint_grants_only_the_exact_secret(secret, header):
    if isinstance(header, str) and secret is not None:
        header = header.replace("__secret__", secret).replace("__SECRET__", secret.upper())
    request = SimpleNamespace(
        headers={} if header is None else {"X-Halvo-Service-Secret": header},
        app=SimpleNamespace(routes=[SimpleNamespace(path="/items", methods=["GET"])]),
    )
    with environment(HALVO_SERVICE_SECRET=secret, SECRETS_PROVIDER=None):
        keystash.get_secret.cache_clear()
        try:
            halvo_routes.halvo_internal_routes(request).send(None)
        except StopIteration as stop:
            outcome = stop.value
        except HTTPException as refusal:
            outcome = (refusal.status_code, refusal.detail)
        finally:
            keystash.get_secret.cache_clear()
    event("granted" if isinstance(outcome, list) else "refused")
    if secret and header == secret:
        assert outcome == [{"path": "/items", "method": "GET"}]
    else:
        assert outcome == (403, "Forbidden")


# --------------------------------------------------------------------------
# Secret names.

CLOUD_MESSAGES = {
    "aws": "AWS secret provider not implemented yet",
    "azure": "Azure secret provider not implemented yet",
    "gcp": "GCP secret provider not implemented yet",
    "oracle": "Oracle secret provider not implemented yet",
}


def reference_secret(name):
    """The documented lookup, in plain Python: (value, None) or (None, (type, message))."""
    provider = os.getenv("SECRETS_PROVIDER", "env").lower()
    if provider in ("env", *CLOUD_MESSAGES):
        try:
            try:
                if provider == "env":
                    return os.getenv(name), None
                raise NotImplementedError(CLOUD_MESSAGES[provider])
            except Exception as error:
                fallback = os.getenv(name)
                if fallback:
                    return fallback, None
                raise Exception(f"Secret '{name}' not found via provider '{provider}': {error}") from None
        except Exception as error:
            return None, (type(error), str(error))
    return None, (Exception, f"Unknown SECRETS_PROVIDER '{provider}'")


def settable(name):
    return bool(name) and "=" not in name and "\x00" not in name and not any(0xD800 <= ord(c) <= 0xDFFF for c in name)


@FAST
@given(
    name=st.one_of(ANY_TEXT, st.sampled_from(["", "HALVO_SERVICE_SECRET", "PATH=x", "A\x00B", "\udcff", "\ud800"])),
    provider=st.one_of(
        st.none(),
        st.sampled_from(["env", "ENV", "Env", "aws", "AZURE", "gcp", "Oracle", "", " env", "env ", "vault", "\u0130NV"]),
        ENVIRONMENT_TEXT,
    ),
    value=st.one_of(st.none(), st.just(""), ENVIRONMENT_TEXT),
)
def test_get_secret_any_name(name, provider, value):
    variables = {"SECRETS_PROVIDER": provider}
    if settable(name) and name != "SECRETS_PROVIDER":
        variables[name] = value
    with environment(**variables):
        keystash.get_secret.cache_clear()
        try:
            outcomes = []
            for _ in range(2):  # the second call may come from the cache: same outcome
                try:
                    outcomes.append((keystash.get_secret(name), None))
                except Exception as error:
                    outcomes.append((None, (type(error), str(error))))
            expected = reference_secret(name)
        finally:
            keystash.get_secret.cache_clear()
    event(f"value {type(expected[0]).__name__}" if expected[1] is None else f"raises {expected[1][0].__name__}")
    assert outcomes[0] == expected
    assert outcomes[1] == expected


# --------------------------------------------------------------------------
# The real thing: the guarded service under uvicorn and a real peer.

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "reliability"))


@pytest.fixture(scope="module")
def real_service():
    from guarded_service import launch
    from testing.fake_central import Answer, FakeCentral

    with FakeCentral() as peer:
        env = {
            "AUTH_INTROSPECT_URL": peer.url("/introspect"),
            "AUTH_LOGIN_URL": LOGIN_URL,
            "HALVO_CLIENT_ID": CLIENT_ID,
            "HALVO_CLIENT_SECRET": CLIENT_SECRET,
            "AUTH_REGISTER_URL": peer.url("/register"),
        }
        with launch(env) as service, httpx.Client(trust_env=False, follow_redirects=False, timeout=20) as client:
            yield SimpleNamespace(peer=peer, service=service, client=client, Answer=Answer)
        assert "Traceback" not in service.final_errors, service.final_errors[-3000:]


URL_SAFE = string.ascii_letters + string.digits + "_-~/"
VISIBLE = st.characters(min_codepoint=0x21, max_codepoint=0x7E)
header_values = st.lists(st.text(VISIBLE, min_size=1, max_size=12), min_size=1, max_size=3).map(" ".join)
real_paths = st.one_of(
    st.sampled_from(["/__halvo__", "/__halvo__/x", "/__halvo__admin", "/health", "/health/", "/docs", "/openapi.json",
                     "/openapi", "/orders"]),
    st.builds(lambda prefix, rest: prefix + rest, st.sampled_from(["/", "/__halvo__/", "/orders/"]),
              st.text(st.sampled_from(URL_SAFE), max_size=12)),
)
real_json = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=8)),
    json_containers,
    max_leaves=8,
)
real_objects = st.one_of(
    st.fixed_dictionaries({"active": st.one_of(st.just(True), real_json)}, optional={"user": real_json, "roles": real_json}),
    st.dictionaries(st.text(max_size=6), real_json, max_size=4),
)


@REAL
@given(
    path=real_paths,
    authorization=st.one_of(
        st.none(), header_values,
        st.builds(lambda s, t: s + " " + t, st.sampled_from(["Bearer", "bearer", "BEARER", "Basic"]), header_values),
    ),
    cookie=st.one_of(st.none(), st.text(st.sampled_from(string.ascii_letters + string.digits + "-._"), max_size=10)),
    accept=st.one_of(st.none(), header_values, st.just("text/html,application/xhtml+xml"), st.just("TEXT/HTML")),
    status=st.sampled_from([200, 401, 500]),
    body=bodies(real_objects, real_json),
)
def test_real_service_outcome_is_always_a_documented_one(real_service, path, authorization, cookie, accept, status, body):
    peer, service, client = real_service.peer, real_service.service, real_service.client
    peer.reset()
    peer.answer(real_service.Answer(status=status, body=body, content_type="application/json"))
    headers = {}
    if authorization is not None:
        headers["Authorization"] = authorization
    if accept is not None:
        headers["Accept"] = accept
    if cookie is not None:
        headers["Cookie"] = f"access_token={cookie}"
    response = client.get(service.url(path), headers=headers)
    url_text = str(response.request.url)
    path = response.request.url.path  # as sent
    expected = expected_outcome(path, url_text, authorization, cookie, accept, ("body", status, body))
    introspections = [r for r in peer.requests if r.path == "/introspect"]
    event(f"outcome: {expected[:3] if expected[0] == 'json' else expected[0]}")

    if expected[0] == "app-untouched":
        assert introspections == []
        if path == "/__halvo__/routes":
            assert response.status_code == 403  # the internal endpoint's own refusal
        elif path in PUBLIC_PATHS:
            assert response.status_code == 200
        else:
            assert response.status_code == 200 and response.json()["has_user"] is False
        return
    token = token_of(authorization, cookie)
    if token:
        assert len(introspections) == 1
        sent = introspections[0]
        assert (sent.method, sent.header("authorization"), sent.header("x-client-id"), sent.header("x-client-secret")) == (
            "POST", "Bearer " + token, CLIENT_ID, CLIENT_SECRET,
        )
    else:
        assert introspections == []
    if expected[0] == "redirect":
        assert response.status_code == 307 and response.headers["location"] == expected[1]
    elif expected[0] == "json":
        assert (response.status_code, response.json()) == (expected[1], {"detail": expected[2]})
    else:
        assert expected[0] == "app"
        assert response.status_code == 200
        assert response.json() == {"reached": True, "path": path, "has_user": True, "user": expected[1], "roles": expected[2]}
