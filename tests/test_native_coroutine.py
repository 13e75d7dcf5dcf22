"""The native coroutine functions and coroutine objects behave like the interpreter's own.

The coroutine objects are driven by hand through ``central_auth`` on an
internal path: the guard then only awaits ``call_next(request)``, so a
``call_next`` that returns an awaitable under the test's control lets the
test suspend the native coroutine inside it.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import subprocess
import sys
import textwrap
import types
import warnings
import weakref

import anyio
import fastapi
import pytest

from conftest import RecordingApp, make_request
from halvo_auth_sdk import middleware
from halvo_auth_sdk.halvo_routes import halvo_internal_routes

INTERNAL = "/__halvo__/routes"


@pytest.fixture(scope="module")
def app():
    app = RecordingApp()
    middleware.add_central_auth(app)
    return app


@pytest.fixture
def central_auth(app):
    return app.central_auth


class Probe:
    """An awaitable whose ``__await__`` generator records what reaches it."""

    def __init__(self, result=None):
        self.result = object() if result is None else result
        self.received = []
        self.closed = False

    def __await__(self):
        try:
            while True:
                try:
                    value = yield "probe suspended"
                except ValueError as error:  # handled inside the awaitable
                    self.received.append(("thrown", error))
                    continue
                self.received.append(("sent", value))
                if value == "finish":
                    return self.result
        except GeneratorExit:
            self.closed = True
            raise


def suspended(central_auth, probe=None):
    """A central_auth coroutine suspended inside ``probe``."""
    probe = Probe() if probe is None else probe
    request = make_request(INTERNAL)
    calls = []
    coroutine = central_auth(request, lambda *args: calls.append(args) or probe)
    assert coroutine.send(None) == "probe suspended"
    assert calls == [(request,)]
    return coroutine, probe


def assert_finished(coroutine):
    with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited coroutine$"):
        coroutine.send(None)


# ------------------------------------------------------ the function objects

FUNCTIONS = {
    "halvo_internal_routes": (
        "halvo_internal_routes",
        "halvo_auth_sdk.halvo_routes",
        "(request: starlette.requests.Request)",
    ),
    "central_auth": (
        "add_central_auth.<locals>.central_auth",
        "halvo_auth_sdk.middleware",
        "(request, call_next)",
    ),
    "halvo_bootstrap": (
        "add_central_auth.<locals>.halvo_bootstrap",
        "halvo_auth_sdk.middleware",
        "()",
    ),
}


def function_named(name, app):
    return {
        "halvo_internal_routes": halvo_internal_routes,
        "central_auth": app.central_auth,
        "halvo_bootstrap": app.bootstrap,
    }[name]


def new_coroutine(name, app):
    function = function_named(name, app)
    if name == "halvo_bootstrap":
        return function()
    if name == "central_auth":
        return function(make_request(INTERNAL), lambda request: Probe())
    return function(make_request(INTERNAL))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_recognised_as_coroutine_function(name, app):
    function = function_named(name, app)
    assert inspect.iscoroutinefunction(function)
    assert asyncio.iscoroutinefunction(function)
    assert inspect.isroutine(function)
    assert not inspect.isclass(function)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_names_module_and_signature(name, app):
    qualname, module, signature = FUNCTIONS[name]
    function = function_named(name, app)
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == module
    assert str(inspect.signature(function)) == signature
    for parameter in inspect.signature(function).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_endpoint_parameter_is_annotated_with_the_framework_request():
    parameter = inspect.signature(halvo_internal_routes).parameters["request"]
    assert parameter.annotation is fastapi.Request


@pytest.mark.parametrize("name", ["central_auth", "halvo_bootstrap"])
def test_middleware_callables_have_no_docstring(name, app):
    assert function_named(name, app).__doc__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_binds_as_a_method_on_a_class(name, app):
    function = function_named(name, app)
    owner = type("Owner", (), {"attribute": function})
    instance = owner()
    bound = instance.attribute
    assert inspect.ismethod(bound)
    assert bound.__func__ is function and bound.__self__ is instance
    assert owner.attribute is function


@pytest.mark.parametrize("name", FUNCTIONS)
def test_each_call_returns_a_new_coroutine_object(name, app):
    first, second = new_coroutine(name, app), new_coroutine(name, app)
    try:
        assert first is not second
        qualname = FUNCTIONS[name][0]
        for coroutine in (first, second):
            assert coroutine.__name__ == name
            assert coroutine.__qualname__ == qualname
            assert asyncio.iscoroutine(coroutine)
            assert isinstance(coroutine, collections.abc.Coroutine)
            assert inspect.isawaitable(coroutine)
    finally:
        first.close()
        second.close()


# ------------------------------------------------------ the coroutine protocol


def test_nothing_runs_before_the_first_resumption(central_auth):
    touched = []

    class Untouchable:
        def __getattr__(self, name):
            touched.append(name)
            raise AssertionError(name)

    coroutine = central_auth(Untouchable(), lambda request: touched.append("call_next"))
    coroutine.close()
    assert touched == []


def test_send_is_delegated_and_the_result_leaves_through_stop_iteration(central_auth):
    coroutine, probe = suspended(central_auth)
    assert coroutine.send("a") == "probe suspended"
    assert probe.received == [("sent", "a")]
    with pytest.raises(StopIteration) as info:
        coroutine.send("finish")
    assert info.value.value is probe.result
    assert_finished(coroutine)


def test_throw_is_delegated(central_auth):
    coroutine, probe = suspended(central_auth)
    handled = ValueError("handled inside the awaitable")
    assert coroutine.throw(handled) == "probe suspended"
    assert probe.received == [("thrown", handled)]
    unhandled = KeyError("not handled")
    with pytest.raises(KeyError) as info:
        coroutine.throw(unhandled)
    assert info.value is unhandled
    assert_finished(coroutine)


def test_close_is_delegated(central_auth):
    coroutine, probe = suspended(central_auth)
    assert coroutine.close() is None
    assert probe.closed
    assert coroutine.close() is None  # closing twice is harmless
    assert_finished(coroutine)


def test_close_before_start_marks_it_used_without_warning(central_auth):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = central_auth(make_request(INTERNAL), lambda request: Probe())
        coroutine.close()
        assert_finished(coroutine)
        del coroutine
        gc.collect()
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


def test_dropping_a_suspended_coroutine_closes_the_awaitable(central_auth):
    coroutine, probe = suspended(central_auth)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coroutine
        gc.collect()
    assert probe.closed
    assert [w for w in caught if "never awaited" in str(w.message)] == []


def test_await_wrapper(central_auth):
    probe = Probe()
    coroutine = central_auth(make_request(INTERNAL), lambda request: probe)
    iterator = coroutine.__await__()
    assert iter(iterator) is iterator
    assert next(iterator) == "probe suspended"
    assert iterator.send("b") == "probe suspended"
    with pytest.raises(StopIteration) as info:
        iterator.send("finish")
    assert info.value.value is probe.result
    assert probe.received == [("sent", "b"), ("sent", "finish")]


def test_concurrent_resumption_is_refused(central_auth):
    seen = {}

    class Reentrant:
        def __await__(self):
            seen["running"] = outer.cr_running
            try:
                outer.send(None)
            except ValueError as error:
                seen["error"] = str(error)
            return "done"
            yield  # makes this a generator

    outer = central_auth(make_request(INTERNAL), lambda request: Reentrant())
    with pytest.raises(StopIteration) as info:
        outer.send(None)
    assert info.value.value == "done"
    assert seen == {"running": True, "error": "coroutine already executing"}


def suspended_python_coroutine(probe):
    async def awaiting(request, call_next):
        return await call_next(request)

    coroutine = awaiting(make_request(INTERNAL), lambda request: probe)
    assert coroutine.send(None) == "probe suspended"
    return coroutine, probe


@pytest.mark.parametrize("kind", ["native", "interpreter's own"])
def test_a_second_awaiter_is_refused_while_the_first_waits(kind, central_auth):
    if kind == "native":
        coroutine, probe = suspended(central_auth)
    else:
        coroutine, probe = suspended_python_coroutine(Probe())

    async def second_awaiter():
        return await coroutine

    intruder = second_awaiter()
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        intruder.send(None)
    # The first awaiter still owns it, untouched: it finishes normally.
    assert probe.received == []
    with pytest.raises(StopIteration) as info:
        coroutine.send("finish")
    assert info.value.value is probe.result


def test_inspection_attributes(central_auth):
    probe = Probe()
    coroutine = central_auth(make_request(INTERNAL), lambda request: probe)
    assert coroutine.cr_running is False
    assert coroutine.cr_await is None
    coroutine.cr_frame  # readable
    code = coroutine.cr_code
    assert isinstance(code, types.CodeType)
    assert code.co_name == "central_auth"
    assert code.co_flags & inspect.CO_COROUTINE
    assert coroutine.send(None) == "probe suspended"
    assert coroutine.cr_running is False
    assert coroutine.cr_await is not None
    with pytest.raises(StopIteration):
        coroutine.send("finish")
    assert coroutine.cr_await is None


def test_guard_code_object_lists_its_locals(central_auth):
    coroutine = central_auth(make_request(INTERNAL), lambda request: Probe())
    try:
        code = coroutine.cr_code
        assert code.co_argcount == 2
        assert code.co_varnames == ("request", "call_next", "path", "token", "auth", "client", "res", "data")
    finally:
        coroutine.close()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_warning_when_dropped_never_awaited(name, app):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = new_coroutine(name, app)
        del coroutine
        gc.collect()
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == [f"coroutine '{FUNCTIONS[name][0]}' was never awaited"]


# ------------------------------------------------------ under event loops


def test_runs_as_an_asyncio_task(central_auth):
    response = object()

    async def call_next(request):
        await asyncio.sleep(0)
        return response

    async def main():
        task = asyncio.create_task(central_auth(make_request(INTERNAL), call_next))
        await asyncio.sleep(0)
        description = repr(task)
        return description, await task

    description, result = asyncio.run(main())
    assert "add_central_auth.<locals>.central_auth" in description
    assert result is response


def test_task_cancellation_reaches_the_awaited_call(central_auth):
    seen = []

    async def call_next(request):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.create_task(central_auth(make_request(INTERNAL), call_next))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert seen == ["cancelled"]


def test_wait_for_times_out(central_auth):
    seen = []

    async def call_next(request):
        try:
            await asyncio.sleep(60)
        finally:
            seen.append("left")

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(central_auth(make_request(INTERNAL), call_next), 0.05)

    asyncio.run(main())
    assert seen == ["left"]


def test_runs_under_trio(central_auth, env):
    env.setenv("HALVO_SERVICE_SECRET", "s3cr3t")
    response = object()
    seen = []

    async def call_next(request):
        await anyio.sleep(0)
        return response

    async def never(request):
        try:
            await anyio.sleep(60)
        finally:
            seen.append("left")

    async def main():
        result = await central_auth(make_request(INTERNAL), call_next)
        with anyio.move_on_after(0.05) as scope:
            await central_auth(make_request(INTERNAL), never)
        request = make_request(INTERNAL, headers={"X-Halvo-Service-Secret": "s3cr3t"})
        request.app = types.SimpleNamespace(routes=[])
        listing = await halvo_internal_routes(request)
        return result, scope.cancelled_caught, listing

    assert anyio.run(main, backend="trio") == (response, True, [])
    assert seen == ["left"]


# ------------------------------------------------------ garbage collection


class Node:
    """A weak-referenceable object to close a reference cycle through."""


@pytest.mark.parametrize("through", ["request", "call_next", "awaited object"])
def test_cycle_through_a_suspended_coroutine_is_collected(central_auth, through):
    node = Node()
    request = make_request(INTERNAL)
    probe = Probe()
    holders = {"request": request, "awaited object": probe}
    if through == "call_next":
        call_next = lambda r, node=node: probe  # noqa: E731
    else:
        call_next = lambda r: probe  # noqa: E731
        holders[through].node = node
    coroutine = central_auth(request, call_next)
    coroutine.send(None)
    node.coroutine = coroutine  # node -> coroutine -> (request | call_next | probe) -> node
    alive = weakref.ref(node)
    del request, probe, call_next, coroutine, node, holders
    gc.collect()
    assert alive() is None


class SuspendingHttpx:
    """Stands in for httpx: its client's post suspends inside a Probe; each client joins a cycle."""

    def __init__(self, node):
        self.node = node

    def AsyncClient(self, *args, **kwargs):
        node = self.node

        class Client:
            async def __aenter__(self):
                return self

            async def __aexit__(self, *exc_info):
                return None

            async def post(self, *args, **kwargs):
                await Probe()

        client = Client()
        client.node = node  # client -> node -> coroutine -> client
        return client


@pytest.mark.parametrize("name", ["central_auth", "halvo_bootstrap"])
def test_cycle_through_the_http_client_in_use_is_collected(app, env, capsys, name):
    node = Node()
    env.setattr(middleware, "httpx", SuspendingHttpx(node))
    if name == "central_auth":
        coroutine = app.central_auth(make_request("/orders", headers={"authorization": "Bearer t"}), Probe)
    else:
        coroutine = app.bootstrap()
    assert coroutine.send(None) == "probe suspended"  # inside the client's post
    node.coroutine = coroutine
    alive = weakref.ref(node)
    env.undo()
    del coroutine, node
    gc.collect()
    assert alive() is None


def test_cycle_through_an_unstarted_coroutine_is_collected(central_auth):
    node = Node()
    node.coroutine = central_auth(make_request(INTERNAL), node)  # call_next -> node -> coroutine
    alive = weakref.ref(node)
    del node
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    assert alive() is None


def test_deep_nesting_does_not_crash_the_interpreter():
    # Each level awaits the next native coroutine; the interpreter must either
    # finish or raise RecursionError, never overflow the C stack.
    script = textwrap.dedent(
        """
        import warnings
        from types import SimpleNamespace
        from halvo_auth_sdk import middleware
        warnings.simplefilter("ignore")

        class App:
            def include_router(self, router): pass
            def on_event(self, kind): return lambda f: None
            def middleware(self, kind):
                def register(function):
                    self.central_auth = function
                return register

        app = App()
        middleware.add_central_auth(app)
        request = SimpleNamespace(scope={"type": "http", "method": "GET", "path": "/__halvo__/routes"})
        depth = [0]

        async def leaf():
            return "leaf"

        def call_next(r):
            depth[0] += 1
            if depth[0] >= 200000:
                return leaf()
            return app.central_auth(r, call_next)

        try:
            app.central_auth(request, call_next).send(None)
        except RecursionError:
            print("RecursionError")
        except StopIteration as stop:
            print("finished", stop.value)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() in ("RecursionError", "finished leaf")
