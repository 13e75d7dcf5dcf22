"""CentralAuthMiddleware on scopes and messages that are not what a server hands.

An outer middleware may pass its own mapping as the scope, header lists that
are generators, tuples or lists of other pair types, and messages that are
dict subclasses; each read of such an object may make its items afresh. The
middleware must read them all correctly while it holds what it reads, or
refuse them with a clear TypeError. The central service is a real peer on
127.0.0.1; the middleware is driven on an asyncio loop as a server drives it.
"""

from __future__ import annotations

import asyncio
import collections.abc
import urllib.parse

import pytest

from halvo_auth_sdk.asgi import CentralAuthMiddleware
from peers import LOGIN_URL, guard_options
from testing.fake_central import Answer

TOKEN = "tok-scope-51"
SERVICE_SECRET = "scope-service-secret"
ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})


def fresh(value):
    """An equal object that is not the one stored: freed again once dropped."""
    if isinstance(value, str):
        return (value + "\0")[:-1]
    if isinstance(value, bytes):
        return bytes(bytearray(value))
    return value


class Pair(collections.abc.Sequence):
    """A (name, value) pair that is neither a tuple nor a list."""

    def __init__(self, name, value):
        self._items = (name, value)

    def __getitem__(self, index):
        return fresh(self._items[index])

    def __len__(self):
        return 2


# How the headers reach the middleware: each builds the header container from
# (name, value) byte pairs, made afresh each time the scope is read.
CONTAINERS = {
    "list of tuples": lambda pairs: [(fresh(n), fresh(v)) for n, v in pairs],
    "tuple of lists": lambda pairs: tuple([fresh(n), fresh(v)] for n, v in pairs),
    "generator": lambda pairs: ((fresh(n), fresh(v)) for n, v in pairs),
    "list of pair objects": lambda pairs: [Pair(n, v) for n, v in pairs],
    "iterator of pair objects": lambda pairs: iter([Pair(n, v) for n, v in pairs]),
}


class OuterScope(collections.abc.MutableMapping):
    """A scope kept by an outer middleware: every read makes its text and
    headers afresh; "state" stays the one mutable dict."""

    def __init__(self, items, container):
        self._items = dict(items)
        self._container = container

    def __getitem__(self, key):
        value = self._items[key]
        if key == "headers":
            return self._container(value)
        return fresh(value)

    def __setitem__(self, key, value):
        self._items[key] = value

    def __delitem__(self, key):
        del self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def scope_items(path, headers, kind="http", method="GET"):
    items = {
        "type": kind,
        "path": path,
        "root_path": "",
        "query_string": b"page=2",
        "scheme": "http",
        "server": ("svc.test", 80),
        "headers": [(b"host", b"svc.test")] + [(n.encode(), v.encode()) for n, v in headers],
        "state": {},
    }
    if kind == "http":
        items["method"] = method
    return items


def make_scope(shape, container, path, headers, **kw):
    items = scope_items(path, headers, **kw)
    if shape == "dict":
        items["headers"] = CONTAINERS[container](items["headers"])
        return items
    return OuterScope(items, CONTAINERS[container])


async def receive():
    return {"type": "http.request", "body": b""}


class Recorder:
    """The wrapped application and the server's send, in one."""

    def __init__(self):
        self.reached = []
        self.sent = []

    async def app(self, scope, receive, send):
        state = scope["state"]
        self.reached.append((state.get("user"), state.get("roles")))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})

    async def send(self, message):
        self.sent.append(message)

    def status(self):
        return self.sent[0].get("status", self.sent[0]["type"])

    def header(self, name):
        return dict(self.sent[0]["headers"]).get(name)


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.reset()
    central.answer(ACTIVE)
    yield
    central.release()


def guarded(central, app, **overrides):
    options = guard_options(central, client_secret="svc-secret", service_secret=SERVICE_SECRET, register=False)
    return CentralAuthMiddleware(app, **(options | overrides))


def introspected(central):
    return [r.header("authorization") for r in central.requests if r.path == "/introspect"]


SHAPES = ("dict", "outer mapping")


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("container", CONTAINERS)
def test_a_token_in_any_scope_shape_is_read_and_admitted(central, shape, container):
    recorder = Recorder()
    middleware = guarded(central, recorder.app)
    # the cookie is read after the authorization header, from a later pair
    headers = [("accept", "text/html"), ("authorization", "Basic x"), ("cookie", f"a=1; access_token={TOKEN}")]
    asyncio.run(middleware(make_scope(shape, container, "/orders", headers), receive, recorder.send))
    assert introspected(central) == [f"Bearer {TOKEN}"]
    assert recorder.reached == [("ana", ["reader"])]
    assert recorder.status() == 200


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("container", CONTAINERS)
def test_a_refusal_in_any_scope_shape_reads_the_right_headers(central, shape, container):
    recorder = Recorder()
    middleware = guarded(central, recorder.app)
    headers = [("accept", "text/html"), ("authorization", "Bearer caf\u00e9")]
    asyncio.run(middleware(make_scope(shape, container, "/orders", headers), receive, recorder.send))
    assert recorder.status() == 307
    location = recorder.header(b"location").decode()
    assert location == LOGIN_URL + "?redirect_url=" + urllib.parse.quote("http://svc.test/orders?page=2", safe="")
    assert introspected(central) == [] and recorder.reached == []


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("container", CONTAINERS)
def test_the_routes_endpoint_reads_its_secret_from_any_scope_shape(central, shape, container):
    recorder = Recorder()
    middleware = guarded(central, recorder.app)
    headers = [("x-halvo-service-secret", SERVICE_SECRET)]
    asyncio.run(middleware(make_scope(shape, container, "/__halvo__/routes", headers), receive, recorder.send))
    assert recorder.status() == 200
    assert recorder.reached == []


@pytest.mark.parametrize("shape", SHAPES)
def test_public_paths_and_websockets_in_an_outer_mapping(central, shape):
    recorder = Recorder()
    middleware = guarded(central, recorder.app)
    asyncio.run(middleware(make_scope(shape, "generator", "/health", []), receive, recorder.send))
    assert recorder.reached == [(None, [])]

    refused = Recorder()
    scope = make_scope(shape, "generator", "/ws", [("cookie", f"access_token={TOKEN}"), ("origin", "http://evil.test")],
                       kind="websocket")
    asyncio.run(guarded(central, refused.app)(scope, receive, refused.send))
    assert refused.sent == [{"type": "websocket.close", "code": 1008}]
    assert introspected(central) == []


@pytest.mark.parametrize(
    "headers",
    [
        [b"authorization"],  # not a pair
        [(b"authorization",)],
        [(b"authorization", b"Bearer a", b"extra")],
        [("authorization", f"Bearer {TOKEN}")],  # text, not bytes
        [(b"authorization", None)],
        42,  # not iterable
    ],
)
def test_headers_that_are_not_pairs_of_bytes_are_refused_clearly(central, headers):
    recorder = Recorder()
    middleware = guarded(central, recorder.app)
    scope = scope_items("/orders", [])
    scope["headers"] = headers
    with pytest.raises(TypeError, match=r'scope\["headers"\] must be an iterable of \(name, value\) pairs of bytes'):
        asyncio.run(middleware(scope, receive, recorder.send))
    assert recorder.reached == [] and introspected(central) == []


class FreshTypeMessage(dict):
    """A lifespan message whose "type" is made afresh at each read."""

    def __getitem__(self, key):
        return fresh(super().__getitem__(key))


def test_lifespan_messages_of_a_dict_subclass_are_read_while_held(central):
    sent = []

    async def lifespan_app(scope, receive, send):
        await send(FreshTypeMessage(type="lifespan.startup.complete"))
        await send(FreshTypeMessage(type="lifespan.shutdown.complete"))

    async def send(message):
        sent.append(message["type"])

    central.answer(Answer.json({"status": "registered"}), path="/register")
    middleware = guarded(central, lifespan_app, register=True)
    asyncio.run(middleware(OuterScope({"type": "lifespan", "state": {}}, None), receive, send))
    assert sent == ["lifespan.startup.complete", "lifespan.shutdown.complete"]
    assert [r.path for r in central.requests] == ["/register"]

