"""install(app, **options) and status(app): the guard built, and its options
checked, on the line that installs it; its state read from the application.

A wrong option must stop the service under uvicorn whatever its lifespan
mode, instead of a server that comes up answering 500: checked with real
uvicorn processes. The state a health or readiness endpoint reads is checked
against a real central service peer.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
import warnings

import httpx
import pytest
from fastapi import FastAPI, Request

from halvo_auth_sdk import asgi
from halvo_auth_sdk.asgi import CentralAuthMiddleware, GuardStatus, install, status
from peers import serve, wait_until
from testing.fake_central import Answer, FakeCentral, unused_url

TOKEN = "tok-install-5e1"
ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})
SETTINGS_PREFIXES = ("AUTH_", "HALVO_", "SERVICE_", "SECRETS_")


def settings_for(central: FakeCentral, **overrides) -> dict:
    options = dict(
        introspect_url=central.url("/introspect"),
        login_url="https://login.central.test/login",
        client_id="svc-id",
        client_secret="client-secret-77",
        register=False,
    )
    options.update(overrides)
    return options


def build_app() -> FastAPI:
    app = FastAPI()

    @app.get("/health")
    def health(request: Request):
        guard = status(request.app)
        return {"central": guard.central, "decisions": dict(guard.decisions)}

    @app.get("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user}

    return app


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.reset()
    central.answer(ACTIVE)
    yield
    central.release()


# ------------------------------------------------------------- install


@pytest.mark.parametrize(
    "overrides, error, fragment",
    [
        ({"cache_tll": 30}, TypeError, "cache_tll"),
        ({"timeout": 0}, ValueError, "timeout must be a finite number > 0"),
        ({"introspect_url": "central/introspect"}, ValueError, "introspect_url must be an http:// or https:// URL"),
    ],
)
def test_a_wrong_option_raises_on_the_install_line_and_adds_nothing(env, central, overrides, error, fragment):
    app = build_app()
    with pytest.raises(error, match=fragment):
        install(app, **settings_for(central, **overrides))
    assert app.user_middleware == []


def test_settings_from_the_environment_are_read_and_checked_at_install(env, central):
    env.setenv("AUTH_INTROSPECT_URL", "ftp://central/introspect")
    with pytest.raises(ValueError, match="introspect_url must be an http:// or https:// URL"):
        install(build_app())
    env.setenv("AUTH_INTROSPECT_URL", central.url("/introspect"))
    with pytest.warns(RuntimeWarning, match="login_url") as caught:
        install(build_app(), register=False)
    assert caught[0].filename == __file__  # the warning points at the install line


def test_install_puts_its_one_guard_into_the_stack(central, client):
    app = build_app()
    guard = install(app, **settings_for(central))
    assert isinstance(guard, CentralAuthMiddleware)
    with serve(app) as served:
        assert client.get(served.url("/whoami")).status_code == 401
        answer = client.get(served.url("/whoami"), headers={"authorization": f"Bearer {TOKEN}"})
        assert answer.json() == {"user": "ana"}
        # the framework wrapped the application inside its stack with this very guard
        assert status(app).decisions["admitted"] == 1
        assert guard.app is not None and guard.app is not app
    assert guard.stats()["no_token"] == 1


def test_an_application_is_installed_once(central):
    app = build_app()
    install(app, **settings_for(central))
    with pytest.raises(RuntimeError, match="guarded already"):
        install(app, **settings_for(central))
    other = build_app()
    other.add_middleware(CentralAuthMiddleware, **settings_for(central))
    with pytest.raises(RuntimeError, match="guarded already"):
        install(other, **settings_for(central))


# The same service written the documented way and the other way, under real
# uvicorn in each lifespan mode.
SERVICE = """
from fastapi import FastAPI
from halvo_auth_sdk.asgi import CentralAuthMiddleware, install

app = FastAPI()


@app.get("/health")
def health():
    return {{"status": "ok"}}


{installing}
"""
DOCUMENTED = "install(app, register=False{option})"


def run_uvicorn(tmp_path, source: str, lifespan: str, environment: dict[str, str]):
    """Starts uvicorn on the service; returns (process, port file) once it has
    either exited or written the port it listens on."""
    (tmp_path / "service.py").write_text(source, encoding="utf-8")
    log = tmp_path / f"uvicorn-{lifespan}.log"
    command = [sys.executable, "-m", "uvicorn", "service:app", "--host", "127.0.0.1", "--port", "0",
               "--lifespan", lifespan, "--log-level", "info"]
    output = open(log, "wb")
    process = subprocess.Popen(command, cwd=tmp_path, env=environment, stdout=output, stderr=subprocess.STDOUT)
    output.close()
    return process, log


def listening_port(log) -> int | None:
    for line in log.read_text(errors="replace").splitlines():
        if "Uvicorn running on http://127.0.0.1:" in line:
            return int(line.split("127.0.0.1:")[1].split()[0])
    return None


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


@pytest.mark.parametrize("lifespan", ["auto", "on", "off"])
@pytest.mark.parametrize(
    "option, variable, serves",
    [
        ("", None, True),
        (", cache_tll=30", None, False),  # a typo
        ("", ("AUTH_INTROSPECT_URL", "central/introspect"), False),  # a wrong setting in the environment
    ],
    ids=["right", "mistyped-option", "wrong-environment"],
)
def test_with_install_a_wrong_option_stops_uvicorn_in_every_lifespan_mode(tmp_path, central, lifespan, option, variable, serves):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(SETTINGS_PREFIXES)}
    environment.update(
        AUTH_INTROSPECT_URL=central.url("/introspect"),
        AUTH_LOGIN_URL="https://login.central.test/login",
        HALVO_CLIENT_ID="svc-id",
        HALVO_CLIENT_SECRET="client-secret-77",
    )
    if variable:
        environment[variable[0]] = variable[1]
    source = SERVICE.format(installing=DOCUMENTED.format(option=option))
    process, log = run_uvicorn(tmp_path, source, lifespan, environment)
    try:
        assert wait_until(lambda: process.poll() is not None or listening_port(log), timeout=60)
        port = listening_port(log)
        if serves:
            assert port is not None, log.read_text(errors="replace")
            answer = httpx.get(f"http://127.0.0.1:{port}/health", trust_env=False, timeout=10)
            assert answer.status_code == 200
        else:
            assert process.wait(30) != 0
            text = log.read_text(errors="replace")
            assert port is None and "Application startup complete" not in text, text
            assert ("cache_tll" if option else "introspect_url must be an http:// or https:// URL") in text, text
    finally:
        stop(process)


def test_add_middleware_with_a_wrong_option_serves_500_under_lifespan_auto(tmp_path, central):
    """Why install() is the documented way: the same typo through add_middleware."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(SETTINGS_PREFIXES)}
    source = SERVICE.format(installing="app.add_middleware(CentralAuthMiddleware, cache_tll=30)")
    process, log = run_uvicorn(tmp_path, source, "auto", environment)
    try:
        assert wait_until(lambda: process.poll() is not None or listening_port(log), timeout=60)
        port = listening_port(log)
        assert port is not None
        assert httpx.get(f"http://127.0.0.1:{port}/health", trust_env=False, timeout=10).status_code == 500
    finally:
        stop(process)


# ------------------------------------------------------------- status


def test_status_is_found_only_once_the_framework_built_the_stack(central, client):
    app = build_app()
    app.add_middleware(CentralAuthMiddleware, **settings_for(central))
    with pytest.raises(LookupError, match="no CentralAuthMiddleware"):
        status(app)
    with serve(app) as served:  # the lifespan builds it
        assert status(app).central == "unknown"
        assert client.get(served.url("/health")).json() == {
            "central": "unknown",
            "decisions": {"admitted": 0, "cached": 0, "public": 1, "internal": 0, "no_token": 0, "inactive": 0,
                          "cross_origin": 0, "unavailable": 0},
        }


def test_status_of_a_guard_wrapped_directly(central):
    guard = CentralAuthMiddleware(build_app(), **settings_for(central))
    assert status(guard).registration == "disabled"
    with pytest.raises(LookupError):
        status(object())


def test_status_follows_the_central_service_as_last_seen(central, client):
    app = build_app()
    guard = install(app, **settings_for(central))
    bearer = {"authorization": f"Bearer {TOKEN}"}
    seen: list[GuardStatus] = []
    with serve(app) as served:
        seen.append(status(app))
        client.get(served.url("/whoami"), headers=bearer)
        seen.append(status(app))
        central.answer(Answer(silent=True))  # closes without a word
        assert client.get(served.url("/whoami"), headers=bearer).status_code == 503
        seen.append(status(app))
        central.answer(Answer.json({"active": True}, status=500))
        assert client.get(served.url("/whoami"), headers=bearer).status_code == 503
        seen.append(status(app))
        central.answer(Answer.json({"active": False}))
        client.get(served.url("/whoami"), headers=bearer)
        seen.append(status(app))
    assert [s.central for s in seen] == ["unknown", "reachable", "unreachable", "failing", "reachable"]
    assert [s.last_failure for s in seen] == [None, None, "closed", "server_error", "server_error"]
    last = seen[-1]
    assert (last.decisions["admitted"], last.decisions["unavailable"], last.decisions["inactive"]) == (1, 2, 1)
    assert last.exchanges == {"answered": 2, "closed": 1, "server_error": 1} | {
        k: v for k, v in last.exchanges.items() if v == 0
    }
    assert last.engine["introspections"] >= 4
    assert last.breaker == "closed"
    assert status(guard) == status(app)
    with pytest.raises(TypeError):
        last.decisions["admitted"] = 5  # type: ignore[index]


def test_registration_state_is_readable(central, client):
    central.answer(Answer.text("ok"), path="/register")
    app = build_app()
    install(
        app,
        **settings_for(central, register=True, register_url=central.url("/register"), service_name="orders",
                       service_base_url="http://orders.internal", service_secret="service-secret-3"),
    )
    assert status(app).registration == "pending"
    with serve(app):
        assert wait_until(lambda: status(app).registration == "registered")
        assert status(app).registration_error is None
