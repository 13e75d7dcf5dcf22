"""Importing the middleware module and installing it with add_central_auth(app)."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
import urllib.parse
import warnings
import weakref

import fastapi
import fastapi.responses
import httpx
import pytest
from fastapi import FastAPI

from conftest import RecordingApp, make_request, run
from halvo_auth_sdk import halvo_routes, keystash, middleware
from halvo_auth_sdk.middleware import add_central_auth

pytestmark = pytest.mark.filterwarnings("ignore:\\s*on_event is deprecated:DeprecationWarning")

GUARD_SETTINGS = ("AUTH_INTROSPECT_URL", "AUTH_LOGIN_URL", "HALVO_CLIENT_ID", "HALVO_CLIENT_SECRET")


# Taken when this file is imported, before any test rebinds (and so reorders)
# the module's attributes.
NAMES_AT_IMPORT = [name for name in vars(middleware) if not name.startswith("__")]


# ---------------------------------------------------------------- import


def test_module_names_in_binding_order():
    assert NAMES_AT_IMPORT == [
        "FastAPI",
        "Request",
        "RedirectResponse",
        "JSONResponse",
        "get_secret",
        "halvo_routes_router",
        "httpx",
        "os",
        "REGISTERED_ROUTES",
        "add_central_auth",
    ]
    assert middleware.FastAPI is fastapi.FastAPI
    assert middleware.Request is fastapi.Request
    assert middleware.RedirectResponse is fastapi.responses.RedirectResponse
    assert middleware.JSONResponse is fastapi.responses.JSONResponse
    assert middleware.get_secret is keystash.get_secret
    assert middleware.halvo_routes_router is halvo_routes.router
    assert middleware.httpx is httpx
    assert middleware.os is os
    assert type(middleware.REGISTERED_ROUTES) is list
    assert middleware.__package__ == "halvo_auth_sdk"


def test_fresh_import_reads_prints_and_sends_nothing():
    script = textwrap.dedent(
        """
        import json, os, sys
        import fastapi, fastapi.responses, httpx  # the framework's own imports are not ours to watch

        reads = []
        real_getenv = os.getenv
        os.getenv = lambda *args, **kwargs: reads.append(args) or real_getenv(*args, **kwargs)
        created = []
        httpx.AsyncClient = lambda *args, **kwargs: created.append(args)
        os.environ["SECRETS_PROVIDER"] = "no-such-provider"  # a secret lookup would raise

        import halvo_auth_sdk.middleware as middleware

        sys.stdout.write(json.dumps({
            "routes": middleware.REGISTERED_ROUTES,
            "reads": reads,
            "created": created,
            "siblings": sorted(n for n in sys.modules if n.startswith("halvo_auth_sdk.")),
        }))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert json.loads(result.stdout) == {
        "routes": [],
        "reads": [],
        "created": [],
        "siblings": [
            "halvo_auth_sdk._identity", "halvo_auth_sdk._startup", "halvo_auth_sdk.fastapi",
            "halvo_auth_sdk.halvo_routes", "halvo_auth_sdk.keystash", "halvo_auth_sdk.middleware",
        ],
    }


# ---------------------------------------------------------- installation


class RecordingOs:
    def __init__(self, log, values):
        self._log = log
        self._values = values

    def getenv(self, *args, **kwargs):
        self._log.append(("getenv", args, kwargs))
        return self._values.get(args[0])


def test_installation_steps_in_order(monkeypatch, capfd):
    app = RecordingApp()
    monkeypatch.setattr(middleware, "os", RecordingOs(app.calls, {}))
    router = object()
    monkeypatch.setattr(middleware, "halvo_routes_router", router)  # looked up at use

    with pytest.warns(RuntimeWarning):  # every setting is missing
        assert add_central_auth(app) is None

    bootstrap, central_auth = app.bootstrap, app.central_auth
    assert app.calls == [
        ("getenv", ("AUTH_INTROSPECT_URL",), {}),
        ("getenv", ("AUTH_LOGIN_URL",), {}),
        ("getenv", ("HALVO_CLIENT_ID",), {}),
        ("getenv", ("HALVO_CLIENT_SECRET",), {}),
        ("include_router", (router,), {}),
        ("on_event", ("startup",), {}),
        ("on_event()", (bootstrap,), {}),
        ("middleware", ("http",), {}),
        ("middleware()", (central_auth,), {}),
    ]
    assert bootstrap.__name__ == "halvo_bootstrap"
    assert central_auth.__name__ == "central_auth"
    assert capfd.readouterr() == ("", "")


def test_app_given_by_keyword(env):
    app = RecordingApp()
    assert add_central_auth(app=app) is None
    assert [call[0] for call in app.calls] == [
        "include_router",
        "on_event",
        "on_event()",
        "middleware",
        "middleware()",
    ]
    assert app.calls[0][1] == (halvo_routes.router,)


def first_redirect_location(central_auth):
    request = make_request("/orders", headers={"accept": "text/html"}, url_text="http://svc/orders")
    kind, args, kwargs = run(central_auth(request, lambda r: pytest.fail("must not be called")))
    assert (kind, kwargs) == ("redirect", {})
    return args[0]


@pytest.mark.parametrize("value", ["configured", "", None])
def test_guard_settings_are_read_at_installation_only(env, installed, fake_httpx, response_recorders, value):
    expected = {name: None if value is None else value and f"{name.lower()}-{value}" for name in GUARD_SETTINGS}
    for name, setting in expected.items():
        if setting is not None:
            env.setenv(name, setting)
    app = installed()
    for name in GUARD_SETTINGS:  # later changes do not reach the installed guard
        env.setenv(name, "changed after installation")

    quoted = urllib.parse.quote("http://svc/orders", safe="")
    assert first_redirect_location(app.central_auth) == f"{expected['AUTH_LOGIN_URL']}?redirect_url={quoted}"

    async def call_next(request):
        return "downstream"

    request = make_request("/orders", headers={"authorization": "Bearer tok"})
    assert run(app.central_auth(request, call_next)) == "downstream"
    _, args, kwargs = fake_httpx.event("post")
    assert args == (expected["AUTH_INTROSPECT_URL"],)
    assert kwargs["headers"]["X-Client-Id"] == expected["HALVO_CLIENT_ID"]
    assert kwargs["headers"]["X-Client-Secret"] == expected["HALVO_CLIENT_SECRET"]


def test_repeated_installation_installs_everything_again(env, response_recorders):
    app = RecordingApp()
    env.setenv("AUTH_LOGIN_URL", "first")
    add_central_auth(app)
    env.setenv("AUTH_LOGIN_URL", "second")
    add_central_auth(app)

    kinds = [call[0] for call in app.calls]
    assert kinds == ["include_router", "on_event", "on_event()", "middleware", "middleware()"] * 2
    assert app.calls[0][1] == app.calls[5][1] == (halvo_routes.router,)
    first_boot, second_boot = app.registered("on_event")
    first_guard, second_guard = app.registered("middleware")
    assert first_boot is not second_boot and first_guard is not second_guard
    assert first_redirect_location(first_guard).startswith("first?redirect_url=")
    assert first_redirect_location(second_guard).startswith("second?redirect_url=")


def test_repeated_installation_on_a_fastapi_application(env):
    app = FastAPI()
    add_central_auth(app)
    add_central_auth(app)
    guards = [m.kwargs["dispatch"] for m in app.user_middleware if "dispatch" in m.kwargs]
    assert len(guards) == 2 and guards[0] is not guards[1]
    assert all(guard.__name__ == "central_auth" for guard in guards)


# ------------------------------------------------------------- failures


@pytest.mark.parametrize("name", ["os", "halvo_routes_router"])
def test_deleted_module_name_raises_name_error(monkeypatch, name):
    app = RecordingApp()
    monkeypatch.delattr(middleware, name)
    with pytest.raises(NameError) as info:
        add_central_auth(app)
    assert str(info.value) == f"name '{name}' is not defined"
    assert app.calls == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "add_central_auth() takes exactly 1 positional argument (0 given)"),
        (("app", "extra"), {}, "add_central_auth() takes exactly 1 positional argument (2 given)"),
        ((), {"application": "app"}, "add_central_auth() got an unexpected keyword argument 'application'"),
        (("app",), {"x": 1}, "add_central_auth() got an unexpected keyword argument 'x'"),
        (("app",), {"app": "app"}, "add_central_auth() got multiple values for keyword argument 'app'"),
    ],
)
def test_argument_errors_install_nothing(monkeypatch, args, kwargs, message):
    log = []
    monkeypatch.setattr(middleware, "os", RecordingOs(log, {}))
    app = RecordingApp()
    args = tuple(app if a == "app" else a for a in args)
    kwargs = {k: (app if v == "app" else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        add_central_auth(*args, **kwargs)
    assert str(info.value) == message
    assert app.calls == [] and log == []


def _missing(self):
    raise AttributeError("no such method")


class WithoutIncludeRouter(RecordingApp):
    include_router = property(_missing)


class WithoutMiddleware(RecordingApp):
    middleware = property(_missing)


def test_app_without_include_router(env):
    app = WithoutIncludeRouter()
    with pytest.raises(AttributeError):
        add_central_auth(app)
    assert app.calls == []


def test_steps_done_stay_done(env):
    app = WithoutMiddleware()
    with pytest.raises(AttributeError):
        add_central_auth(app)
    assert [call[0] for call in app.calls] == ["include_router", "on_event", "on_event()"]


def test_decorator_exception_passes_unchanged(env):
    failure = ValueError("refused by the application")

    class RefusingMiddleware(RecordingApp):
        def middleware(self, kind):
            def register(function):
                raise failure

            return register

    app = RefusingMiddleware()
    with pytest.raises(ValueError) as info:
        add_central_auth(app)
    assert info.value is failure
    assert [call[0] for call in app.calls] == ["include_router", "on_event", "on_event()"]


# ------------------------------------------------------ the two callables


def test_calls_create_coroutines_and_print_nothing(env, installed, capfd):
    env.setenv("SECRETS_PROVIDER", "no-such-provider")  # any secret lookup would raise
    app = installed()
    boot = app.bootstrap()
    guard = app.central_auth(make_request("/orders"), lambda r: pytest.fail("not yet"))
    assert boot.__qualname__ == "add_central_auth.<locals>.halvo_bootstrap"
    assert guard.__qualname__ == "add_central_auth.<locals>.central_auth"
    boot.close()
    guard.close()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_bootstrap_takes_no_arguments(installed, args, kwargs):
    with pytest.raises(TypeError, match=r"^halvo_bootstrap\(\) "):
        installed().bootstrap(*args, **kwargs)


R, C = "request", "call_next"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "central_auth() takes exactly 2 positional arguments (0 given)"),
        ((R,), {}, "central_auth() takes exactly 2 positional arguments (1 given)"),
        ((R, C, 3), {}, "central_auth() takes exactly 2 positional arguments (3 given)"),
        ((), {"request": R}, "central_auth() takes exactly 2 positional arguments (1 given)"),
        ((), {"call_next": C}, "central_auth() takes exactly 2 positional arguments (0 given)"),
        ((R, C), {"x": 1}, "central_auth() got an unexpected keyword argument 'x'"),
        ((R,), {"call_next": C, "y": 1}, "central_auth() got an unexpected keyword argument 'y'"),
        ((R,), {"request": R}, "central_auth() got multiple values for keyword argument 'request'"),
        ((R, C), {"call_next": C}, "central_auth() got multiple values for keyword argument 'call_next'"),
    ],
)
def test_guard_argument_errors(installed, args, kwargs, message):
    central_auth = installed().central_auth
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            central_auth(*args, **kwargs)
        gc.collect()
    assert str(info.value) == message
    assert caught == []  # no coroutine was created


def test_guard_accepts_keywords(installed):
    coroutine = installed().central_auth(call_next=C, request=R)
    assert coroutine.__name__ == "central_auth"
    coroutine.close()


# ------------------------------------------------------ the closure record


def test_record_cycle_is_collected(env):
    app = RecordingApp()
    add_central_auth(app)  # app -> callables -> record -> app
    alive = weakref.ref(app)
    del app
    gc.collect()
    assert alive() is None


def test_a_coroutine_keeps_the_record_alive(env):
    app = RecordingApp()
    add_central_auth(app)
    coroutine = app.bootstrap()
    alive = weakref.ref(app)
    del app
    gc.collect()
    assert alive() is not None
    coroutine.close()
    del coroutine
    gc.collect()
    assert alive() is None
