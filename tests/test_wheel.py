"""The package as a user gets it: ``python -m build`` makes an sdist and a
wheel (the wheel built from the sdist), and the wheel, installed into a fresh
virtual environment away from the source tree, guards a FastAPI application
against the fake central service on 127.0.0.1.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from testing.fake_central import Answer, FakeCentral

REPO_ROOT = Path(__file__).resolve().parent.parent
MODULES = ("keystash", "halvo_routes", "middleware", "_introspect", "asgi")
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def clean_environment() -> dict[str, str]:
    """This process's environment without the package's settings, proxies or import paths."""
    prefixes = ("AUTH_", "HALVO_", "SERVICE_", "SECRETS_")
    dropped = set(PROXY_VARIABLES) | {"PYTHONPATH", "PYTHONHOME", "MYPYPATH"}
    return {k: v for k, v in os.environ.items() if k not in dropped and not k.startswith(prefixes)}


def run(command: list[str], cwd: Path, timeout: float = 300) -> str:
    result = subprocess.run(command, cwd=cwd, env=clean_environment(), capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    run([sys.executable, "-m", "build", "--outdir", str(out), str(REPO_ROOT)], cwd=out)
    return out


def only(folder: Path, pattern: str) -> Path:
    found = list(folder.glob(pattern))
    assert len(found) == 1, found
    return found[0]


def test_sdist_carries_the_sources_and_nothing_local(dist):
    with tarfile.open(only(dist, "*.tar.gz")) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    for required in (
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        *(f"src/halvo_auth_sdk/{module}.pyi" for module in MODULES),
        "src/halvo_auth_sdk/py.typed",
        "src/extension_support/core.hpp",
        "src/extension_support/module.cpp",
        "src/extension_support/native_types.cpp",
        "src/extension_support/guard_support.cpp",
        "third_party/llhttp/LICENSE",
        "third_party/llhttp/README.md",
    ):
        assert required in names
    for module in MODULES:  # one source file, or a folder of them
        folder = f"src/halvo_auth_sdk/{module}/"
        assert f"src/halvo_auth_sdk/{module}.cpp" in names or any(
            name.startswith(folder) and name.endswith(".cpp") for name in names
        ), module
    local = sorted(n for n in names if n.split("/")[0] in {".venv", "build", "dist", ".nox", ".git", "artifacts"})
    assert not local, local


def test_wheel_carries_modules_stubs_and_marker_without_sources(dist):
    wheel = only(dist, "*.whl")
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert f"-{interpreter}-{interpreter}-" in wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
    package = {name.split("/", 1)[1] for name in names if name.startswith("halvo_auth_sdk/")}
    for module in MODULES:
        assert any(name.startswith(f"{module}.") and name.endswith(".so") for name in package), module
        assert f"{module}.pyi" in package
    assert {"__init__.py", "py.typed", "_introspect_fallback.py", "fastapi.py", "_identity.py", "_startup.py"} <= package
    assert {"testing/__init__.py", "testing/_server.py"} <= package  # users' own tests need the fake central service
    assert any(name.endswith("licenses/third_party/llhttp/LICENSE") for name in names), sorted(names)
    assert not [name for name in names if name.endswith((".cpp", ".hpp"))]


# Runs inside the fresh environment: a guarded application, driven through
# Starlette's test client, against the fake central service whose address is
# the second argument.
USE_THE_PACKAGE = textwrap.dedent(
    """
    import json, os, sys

    base = sys.argv[2]
    os.environ.update({
        "AUTH_INTROSPECT_URL": base + "/introspect", "AUTH_LOGIN_URL": base + "/login",
        "HALVO_CLIENT_ID": "wheel-client", "HALVO_CLIENT_SECRET": "wheel-client-secret",
        "AUTH_REGISTER_URL": base + "/register", "SERVICE_NAME": "wheel-service",
        "SERVICE_BASE_URL": "http://127.0.0.1:9", "HALVO_SERVICE_SECRET": "wheel-service-secret",
    })

    import halvo_auth_sdk
    from fastapi import FastAPI, Request
    from fastapi.testclient import TestClient
    from halvo_auth_sdk.middleware import REGISTERED_ROUTES, add_central_auth

    app = FastAPI()
    add_central_auth(app)

    @app.get("/health")
    async def health():
        return {"status": "ok"}

    @app.get("/me")
    async def me(request: Request):
        return {"user": request.state.user, "roles": request.state.roles}

    seen = {"package": os.path.dirname(halvo_auth_sdk.__file__)}
    with TestClient(app) as client:  # the start-up registers with the peer
        seen["registered_routes"] = list(REGISTERED_ROUTES)
        seen["health"] = client.get("/health").status_code
        answer = client.get("/me")
        seen["no_token"] = [answer.status_code, answer.json()]
        answer = client.get("/me?a=1", headers={"accept": "text/html"}, follow_redirects=False)
        seen["browser"] = [answer.status_code, answer.headers["location"]]
        answer = client.get("/me", headers={"authorization": "Bearer good-token"})
        seen["active"] = [answer.status_code, answer.json()]
        answer = client.get("/me", cookies={"access_token": "stale-token"})
        seen["inactive"] = [answer.status_code, answer.json()]
        answer = client.get("/__halvo__/routes", headers={"X-Halvo-Service-Secret": "wheel-service-secret"})
        seen["internal_routes"] = [answer.status_code, answer.json()]

    # The kit for the user's own tests, from the wheel (no pytest here).
    from halvo_auth_sdk.asgi import CentralAuthMiddleware
    from halvo_auth_sdk.fastapi import CurrentUser
    from halvo_auth_sdk.testing import FakeCentral

    own = FastAPI()

    @own.get("/whoami")
    async def whoami(user: CurrentUser):
        return {"identity": user.identity, "roles": list(user.roles)}

    with FakeCentral() as central:
        own.add_middleware(CentralAuthMiddleware, **central.options(), register=False)
        token = central.add_user("grace", roles=["ops"])
        with TestClient(own) as client:
            seen["own_tests"] = client.get("/whoami", headers={"authorization": "Bearer " + token}).json()
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump(seen, out)
    """
)


def test_wheel_installs_and_guards_an_application_in_a_fresh_environment(dist, tmp_path):
    environment = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(environment)], cwd=tmp_path)
    python = environment / "bin" / "python"
    run([str(python), "-m", "pip", "install", "-q", str(only(dist, "*.whl"))], cwd=tmp_path)

    script = tmp_path / "use_the_package.py"
    script.write_text(USE_THE_PACKAGE, encoding="utf-8")
    observations = tmp_path / "seen.json"

    def introspection(received):
        active = received.header("authorization") == "Bearer good-token"
        return Answer.json({"active": active, "user": "ada", "roles": ["admin"]})

    with FakeCentral(introspection) as central:
        output = run([str(python), str(script), str(observations), central.url("")], cwd=tmp_path, timeout=120)
    seen = json.loads(observations.read_text(encoding="utf-8"))

    package = Path(seen["package"])
    assert package.is_relative_to(environment), package
    assert not package.is_relative_to(REPO_ROOT)

    assert "✅ Collected: [{'path': '/redoc', 'method': 'GET'}, {'path': '/health', 'method': 'GET'}" in output
    assert "📡 Registration Response: 200" in output
    assert seen["registered_routes"] == [
        {"path": "/redoc", "method": "GET"},
        {"path": "/health", "method": "GET"},
        {"path": "/me", "method": "GET"},
    ]
    assert seen["own_tests"] == {"identity": "grace", "roles": ["ops"]}
    assert seen["health"] == 200
    assert seen["no_token"] == [401, {"detail": "Unauthorized"}]
    status, location = seen["browser"]
    assert status == 307
    assert location.endswith("/login?redirect_url=http%3A%2F%2Ftestserver%2Fme%3Fa%3D1")
    assert seen["active"] == [200, {"user": "ada", "roles": ["admin"]}]
    assert seen["inactive"] == [401, {"detail": "Session expired"}]
    assert seen["internal_routes"] == [
        200,
        [{"path": "/health", "method": "GET"}, {"path": "/me", "method": "GET"}],
    ]

    registration, *introspections = central.requests
    assert (registration.method, registration.path, registration.query) == (
        "POST", "/register", [("name", "wheel-service"), ("base_url", "http://127.0.0.1:9")],
    )
    assert registration.header("authorization") is None and registration.header("x-client-id") is None
    assert registration.header("x-halvo-service-secret") == "wheel-service-secret"
    assert [(r.path, r.header("authorization"), r.header("x-client-id")) for r in introspections] == [
        ("/introspect", "Bearer good-token", "wheel-client"),
        ("/introspect", "Bearer stale-token", "wheel-client"),
    ]
