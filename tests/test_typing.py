"""The type stubs agree with the installed native modules, and a typed
service that uses the public API passes ``mypy --strict``.

stubtest imports the installed modules and compares each stub with what the
module binds. It cannot see the parameters of plain built-in functions (they
carry no signature), so those are checked here by calling them.
"""

from __future__ import annotations

import ast
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import halvo_auth_sdk
from halvo_auth_sdk import _introspect, asgi, halvo_routes, keystash, middleware

REPO_ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
TYPED_EXAMPLE = REPO_ROOT / "examples" / "typed_usage.py"
PACKAGE_DIR = Path(halvo_auth_sdk.__file__).parent
MODULES = {
    "keystash": keystash,
    "halvo_routes": halvo_routes,
    "middleware": middleware,
    "_introspect": _introspect,
    "asgi": asgi,
}


@pytest.fixture(scope="module")
def mypy_cache(request, tmp_path_factory) -> Path:
    # mypy reads fastapi, starlette and pydantic once; a kept cache makes reruns quick.
    cache = getattr(request.config, "cache", None)
    if cache is not None:
        return Path(cache.mkdir("mypy"))
    return tmp_path_factory.mktemp("mypy-cache")


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    # Run from a folder without the source tree, so the installed package
    # (with its stubs and py.typed) is what the tools find.
    environment = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=environment, capture_output=True, text=True, timeout=300
    )


def stub_path(short_name: str) -> Path:
    return PACKAGE_DIR / f"{short_name}.pyi"


@pytest.mark.parametrize("short_name", MODULES)
def test_stubs_and_marker_are_installed_with_the_package(short_name):
    assert stub_path(short_name).is_file()
    assert (PACKAGE_DIR / "py.typed").is_file()


def test_every_allowlist_entry_gives_its_reason():
    for number, line in enumerate(ALLOWLIST.read_text(encoding="utf-8").splitlines(), 1):
        entry, _, reason = line.partition("#")
        if entry.strip():
            assert reason.strip(), f"{ALLOWLIST.name}:{number}: entry {entry.strip()!r} has no reason beside it"


def test_stubtest_finds_no_difference(tmp_path, mypy_cache):
    result = run_tool(
        [
            "mypy.stubtest",
            "--strict-type-check-only",
            "--allowlist",
            str(ALLOWLIST),
            *(f"halvo_auth_sdk.{name}" for name in MODULES),
        ],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_passes_mypy_strict(tmp_path, mypy_cache):
    result = run_tool(
        ["mypy", "--strict", "--cache-dir", str(mypy_cache), "--no-error-summary", str(TYPED_EXAMPLE)], cwd=tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_runs(tmp_path):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_", "SECRETS_"))}
    result = subprocess.run(
        [sys.executable, str(TYPED_EXAMPLE)], cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "internal routes: ['/__halvo__/routes']" in result.stdout
    assert "service secret configured: False" in result.stdout
    assert "guard: {'central': 'unknown', 'breaker': 'closed', 'refused': 1}" in result.stdout


# Each line misuses the API; the stubs must make mypy reject every one of them.
MISUSES = """
    from fastapi import FastAPI
    from halvo_auth_sdk.asgi import CentralAuthMiddleware, install, status
    from halvo_auth_sdk.halvo_routes import halvo_internal_routes
    from halvo_auth_sdk.keystash import get_secret
    from halvo_auth_sdk.middleware import REGISTERED_ROUTES, add_central_auth

    def use() -> None:
        add_central_auth(42)  # E
        add_central_auth()  # E
        add_central_auth(FastAPI(), FastAPI())  # E
        get_secret(b"HALVO_SERVICE_SECRET")  # E
        get_secret(name=None)  # E
        secret: str = get_secret("HALVO_SERVICE_SECRET")  # E
        size: str = get_secret.cache_info().currsize  # E
        REGISTERED_ROUTES.append({"path": 1})  # E
        routes: list[str] = halvo_internal_routes  # E
        result: None = add_central_auth(FastAPI())  # E
        FastAPI().add_middleware(CentralAuthMiddleware, cache_ttl="30")  # {options_checked}
        CentralAuthMiddleware(FastAPI(), "https://central.test/introspect")  # E
        CentralAuthMiddleware(FastAPI(), public_paths=[1])  # E
        install(FastAPI(), cache_tll=30)  # E
        install(FastAPI(), timeout="3")  # E
        install(object())  # E
        central: int = status(FastAPI()).central  # E
        status(FastAPI()).decisions["admitted"] = 0  # E
"""


def _add_middleware_checks_options() -> bool:
    """Whether mypy can check add_middleware's options against the middleware.

    Starlette types them through a factory protocol built on the middleware's
    own parameters; older releases (0.35) take the middleware class through a
    protocol that mypy cannot bind to a native class, so a wrong option there
    passes unchecked whatever our stubs say.
    """
    import starlette.middleware

    return hasattr(starlette.middleware, "_MiddlewareFactory")


def test_stubs_make_mypy_reject_misuse(tmp_path, mypy_cache):
    source = textwrap.dedent(MISUSES).replace("{options_checked}", "E" if _add_middleware_checks_options() else "ok")
    sample = tmp_path / "misuse.py"
    sample.write_text(source, encoding="utf-8")
    expected = {number for number, line in enumerate(source.splitlines(), 1) if line.endswith("# E")}
    result = run_tool(
        ["mypy", "--strict", "--cache-dir", str(mypy_cache), "--no-error-summary", "--show-error-codes", sample.name],
        cwd=tmp_path,
    )
    reported = set()
    for line in result.stdout.splitlines():
        parts = line.split(":")
        if len(parts) > 2 and parts[0] == sample.name and ": error:" in line:
            reported.add(int(parts[1]))
    assert reported == expected, result.stdout


# --------------------------------------------------------------------------
# Built-in functions: their stub parameters are the ones the runtime accepts.


class InstallableApp:
    """Offers what add_central_auth uses, and records nothing."""

    routes: list[object] = []

    def include_router(self, router):
        pass

    def on_event(self, event_type):
        return lambda handler: handler

    def middleware(self, middleware_type):
        return lambda handler: handler


# A harmless value for each parameter name that the stubs use.
HARMLESS = {"name": "HALVO_TYPING_PROBE_UNSET", "app": InstallableApp()}


def stub_functions() -> list:
    found = []
    for short_name in MODULES:
        tree = ast.parse(stub_path(short_name).read_text(encoding="utf-8"))
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                found.append(pytest.param(short_name, node, id=f"{short_name}.{node.name}"))
    return found


@pytest.mark.parametrize("short_name, stub", stub_functions())
def test_stub_parameters_are_accepted_by_keyword(short_name, stub, env):
    function = getattr(MODULES[short_name], stub.name)
    arguments = stub.args
    assert not (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg or arguments.kwarg)
    keywords = {parameter.arg: HARMLESS[parameter.arg] for parameter in arguments.args}
    try:
        function(**keywords)
    except NotImplementedError:
        pass  # a cloud provider stub: the arguments were accepted
    one_too_many = [*keywords.values(), None]
    with pytest.raises(TypeError, match=rf"^{stub.name}\(\) takes exactly {len(keywords)} positional argument"):
        function(*one_too_many)


def test_get_secret_accepts_its_stub_parameter_by_keyword(env):
    tree = ast.parse(stub_path("keystash").read_text(encoding="utf-8"))
    protocol = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_CachedSecretLookup")
    call = next(n for n in protocol.body if isinstance(n, ast.FunctionDef) and n.name == "__call__")
    names = [parameter.arg for parameter in call.args.args[1:]]
    assert names == ["name"]
    env.setenv("HALVO_TYPING_PROBE", "value")
    assert keystash.get_secret(name="HALVO_TYPING_PROBE") == "value"
    with pytest.raises(TypeError, match=r"^get_secret\(\) takes exactly 1 positional argument"):
        keystash.get_secret.__wrapped__("HALVO_TYPING_PROBE", None)
