"""What each native module keeps lives in its module state: an import retried
after a failure starts clean, names exist before any slot needs them, cleared
objects stay safe to touch, and the modules declare what they do not support.

Each case runs in a fresh interpreter: a failure here is a crash or an abort,
and the cases change process-wide import state.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from test_module_frame import import_attempt


def run(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def assert_survived(result: subprocess.CompletedProcess, expected: str) -> None:
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    assert result.stdout.strip().splitlines()[-1] == expected, result.stdout + result.stderr


# ------------------------------------------------------- import retried after failure

# module, a dependency its exec step imports after creating its types, and a
# check that the module of the second attempt works and names its types right
RETRIED_IMPORTS = {
    "keystash": (
        "functools",
        """
        import os
        os.environ["HALVO_RETRY_SECRET"] = "s3"
        print(module.get_secret("HALVO_RETRY_SECRET"))
        """,
        "s3",
    ),
    "halvo_routes": (
        "hmac",
        """
        function = module.halvo_internal_routes
        coroutine = function(None)
        coroutine.close()
        for t in (type(function), type(coroutine)):
            print(t.__module__, t.__qualname__)
        """,
        "halvo_auth_sdk.halvo_routes coroutine",
    ),
    "middleware": (
        "httpx",
        """
        from fastapi import FastAPI
        app = FastAPI()
        module.add_central_auth(app)
        print(repr(type(app.router.lifespan_context)))
        """,
        "<class 'halvo_auth_sdk.middleware.halvo_lifespan'>",
    ),
    "asgi": (
        "httpx",
        """
        call = module.CentralAuthMiddleware.__call__
        print(repr(type(call)))
        """,
        "<class 'halvo_auth_sdk.asgi.coroutine_function'>",
    ),
}


@pytest.mark.parametrize("short_name", RETRIED_IMPORTS)
def test_import_retried_after_a_failed_attempt_starts_clean(short_name):
    blocked, check, expected = RETRIED_IMPORTS[short_name]
    result = run(
        textwrap.dedent(f"""
        import gc, importlib, sys
        sys.modules[{blocked!r}] = None
        try:
            importlib.import_module("halvo_auth_sdk.{short_name}")
        except ImportError:
            pass
        else:
            raise SystemExit("the first attempt should have failed")
        del sys.modules[{blocked!r}]
        gc.collect()  # the failed module object and the types it made go now
        module = importlib.import_module("halvo_auth_sdk.{short_name}")
        """)
        + textwrap.dedent(check)
        + "gc.collect()\n"
    )
    assert_survived(result, expected)


# ------------------------------------------- names exist before any slot runs

# A guard suspended inside an awaitable of the test's, on a path it hands on
# without looking at the request.
SUSPENDED_GUARD = """
import os
os.environ.update(AUTH_INTROSPECT_URL="http://127.0.0.1:9/i", AUTH_LOGIN_URL="http://127.0.0.1:9/l",
                  HALVO_CLIENT_ID="c", HALVO_CLIENT_SECRET="s")
from fastapi import FastAPI
from halvo_auth_sdk import middleware
app = FastAPI()
middleware.add_central_auth(app)
central_auth = next(m.kwargs["dispatch"] for m in app.user_middleware if "dispatch" in m.kwargs)

class URL:
    path = "/__halvo__/routes"

class Request:
    scope = {"type": "http", "path": URL.path, "root_path": "", "method": "GET"}
    url = URL()

class Probe:
    def __await__(self):
        yield "suspended"

coroutine = central_auth(Request(), lambda request: Probe())
assert coroutine.send(None) == "suspended"
"""


@pytest.mark.parametrize(
    "step",
    ["coroutine.throw(error)", "coroutine.close()"],
)
def test_a_step_without_memory_fails_with_an_exception_not_an_abort(step):
    pytest.importorskip("_testcapi")
    result = run(
        SUSPENDED_GUARD
        + f"""
import _testcapi
error = ValueError("thrown in")
_testcapi.set_nomemory(0)
try:
    {step}
except BaseException as failure:
    outcome = failure
else:
    outcome = None
finally:
    _testcapi.remove_mem_hooks()
print("survived")
"""
    )
    assert_survived(result, "survived")


# ------------------------------------------------------------- cleared objects

# The collector's tp_clear, called directly: what it does to an object that
# is part of a garbage cycle, without needing one.
CALL_TP_CLEAR = """
import ctypes
def tp_clear(obj):
    tp = type(obj)
    slot = ctypes.c_void_p.from_address(id(tp) + 24 * ctypes.sizeof(ctypes.c_void_p))
    flags = ctypes.c_ulong.from_address(id(tp) + 21 * ctypes.sizeof(ctypes.c_void_p))
    assert flags.value == tp.__flags__, "unexpected type object layout"
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot.value)(obj)
"""


def test_a_cleared_coroutine_function_keeps_its_names_and_code():
    result = run(
        CALL_TP_CLEAR
        + """
from halvo_auth_sdk.halvo_routes import halvo_internal_routes as function
tp_clear(function)
assert repr(function).startswith("<function halvo_internal_routes at "), repr(function)
assert function.__name__ == function.__qualname__ == "halvo_internal_routes"
assert function.__code__.co_name == "halvo_internal_routes"
coroutine = function(request=None)
assert coroutine.cr_code is function.__code__
assert repr(coroutine).startswith("<coroutine object halvo_internal_routes at ")
coroutine.close()
print("survived")
"""
    )
    assert_survived(result, "survived")


# ------------------------------------------------ declared interpreter support

SHORT_NAMES = ["keystash", "halvo_routes", "middleware", "asgi"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the declaration exists from Python 3.12 on")
@pytest.mark.parametrize("short_name", SHORT_NAMES)
def test_the_interpreter_itself_refuses_a_subinterpreter_that_checks_extensions(short_name, tmp_path):
    # A sub-interpreter sharing the GIL but checking extensions: the module's
    # declaration, not its own one-interpreter rule, is what refuses it.
    outcome = tmp_path / "outcome.txt"
    code = import_attempt(short_name, outcome)
    if sys.version_info >= (3, 13):
        import _interpreters

        interpreter = _interpreters.create(_interpreters.new_config("legacy", check_multi_interp_extensions=True))
        try:
            _interpreters.run_string(interpreter, code)
        finally:
            _interpreters.destroy(interpreter)
    else:
        import _testcapi

        _testcapi.run_in_subinterp_with_config(
            code, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
            allow_daemon_threads=True, check_multi_interp_extensions=True, gil=1,
        )
    assert outcome.read_text(encoding="utf-8") == (
        f"ImportError: module halvo_auth_sdk.{short_name} does not support loading in subinterpreters"
    )


# what the collector would clear in a cycle, and the use that must then fail
# with an exception instead of reading the cleared fields
CLEARED_USES = {
    "central_auth": ("central_auth", "central_auth(Request(), lambda request: Probe()).send(None)"),
    "lifespan wrapper": ("app.router.lifespan_context", "app.router.lifespan_context(app)"),
    "lifespan session": ("session", "session.__aenter__().send(None)"),
}


@pytest.mark.parametrize("name", CLEARED_USES)
def test_a_cleared_middleware_object_refuses_to_run(name):
    target, use = CLEARED_USES[name]
    result = run(
        SUSPENDED_GUARD
        + CALL_TP_CLEAR
        + f"""
coroutine.close()
session = app.router.lifespan_context(app)
tp_clear({target})
try:
    {use}
except RuntimeError as error:
    print(type(error).__name__, "cleared by the garbage collector" in str(error))
"""
    )
    assert_survived(result, "RuntimeError True")
