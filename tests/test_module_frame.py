"""Each native module exists once per process: full names, no re-initialisation,
one interpreter only, reloads keep the existing module."""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import sys
import textwrap

import pytest

from halvo_auth_sdk import asgi, halvo_routes, keystash, middleware

MODULES = {"keystash": keystash, "halvo_routes": halvo_routes, "middleware": middleware, "asgi": asgi}


def bindings(module):
    return {name: value for name, value in vars(module).items() if not name.startswith("__")}


def assert_same_bindings(module, before):
    after = bindings(module)
    assert list(after) == list(before)
    assert all(after[name] is before[name] for name in before)


@pytest.mark.parametrize("short_name", MODULES)
def test_extension_module_with_full_name(short_name):
    module = MODULES[short_name]
    assert module.__name__ == f"halvo_auth_sdk.{short_name}"
    assert module.__package__ == "halvo_auth_sdk"
    assert module.__spec__.name == module.__name__
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__file__ == module.__spec__.origin
    assert sys.modules[module.__name__] is module


def test_middleware_has_no_docstring():
    assert middleware.__doc__ is None


@pytest.mark.parametrize("short_name", MODULES)
def test_exec_on_a_second_module_object_is_refused(short_name):
    module = MODULES[short_name]
    before = bindings(module)
    message = f"Module '{short_name}' has already been imported. Re-initialisation is not supported."
    with pytest.raises(RuntimeError) as info:
        spec = module.__spec__
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
    assert str(info.value) == message
    # the module in use is untouched
    assert sys.modules[module.__name__] is module
    assert_same_bindings(module, before)


@pytest.mark.parametrize("short_name", MODULES)
def test_reload_returns_the_same_module_without_running_again(short_name):
    module = MODULES[short_name]
    before = bindings(module)
    sentinel = {"path": "/kept", "method": "GET"}
    middleware.REGISTERED_ROUTES.append(sentinel)
    try:
        assert importlib.reload(module) is module
        assert_same_bindings(module, before)  # same objects bound: nothing re-ran
        assert middleware.REGISTERED_ROUTES[-1] is sentinel
        assert len(halvo_routes.router.routes) == 1
    finally:
        middleware.REGISTERED_ROUTES.remove(sentinel)


def _run_in_subinterpreter(code: str) -> str | None:
    """Run ``code`` in a new sub-interpreter; returns the failure text, if any."""
    # The low-level sub-interpreter module: "_xxsubinterpreters" up to 3.12,
    # "_interpreters" from 3.13 on. Both offer create / run_string / destroy.
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            interpreters = importlib.import_module(name)
            break
        except ImportError:
            continue
    else:
        pytest.skip("this interpreter offers no sub-interpreters")
    # From 3.12 a new sub-interpreter gets its own GIL by default, and the
    # interpreter itself refuses our modules there before their create step
    # runs; the one-interpreter rule is about interpreters sharing the GIL.
    if name == "_interpreters":
        interpreter = interpreters.create("legacy")
    elif sys.version_info >= (3, 12):
        interpreter = interpreters.create(isolated=False)
    else:
        interpreter = interpreters.create()
    try:
        failure = interpreters.run_string(interpreter, code)  # 3.13 returns it, earlier versions raise it
    except Exception as error:  # noqa: BLE001
        failure = error
    finally:
        interpreters.destroy(interpreter)
    return None if failure is None else str(failure)


def import_attempt(short_name: str, outcome) -> str:
    """Code for another interpreter: import the module, write what happened to ``outcome``."""
    return textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import halvo_auth_sdk.{short_name}
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        else:
            outcome = "imported"
        with open({str(outcome)!r}, "w", encoding="utf-8") as file:
            file.write(outcome)
        """
    )


@pytest.mark.parametrize("short_name", MODULES)
def test_second_interpreter_is_refused(short_name, tmp_path):
    outcome = tmp_path / "outcome.txt"
    failure = _run_in_subinterpreter(import_attempt(short_name, outcome))
    assert outcome.exists(), failure
    assert outcome.read_text(encoding="utf-8") == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    # the main interpreter's module is unaffected
    assert sys.modules[f"halvo_auth_sdk.{short_name}"] is MODULES[short_name]
