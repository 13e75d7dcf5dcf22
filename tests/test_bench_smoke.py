"""The benchmark's comparison points do the same work as the guards they stand beside.

bench/ compares the guards' speed; that comparison means something only if
the compared services answer alike. The services of bench/bench_service.py
are served with uvicorn on 127.0.0.1 and asked the same requests,
introspected at the fake central service; the answers must match. No timing
is measured or asserted here.
"""

from __future__ import annotations

import importlib.util
import sys
import urllib.parse
from pathlib import Path

import httpx
import pytest

from peers import serve
from testing.fake_central import Answer, FakeCentral

BENCH_DIR = Path(__file__).resolve().parent.parent / "bench"
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from bench_service import build_app  # noqa: E402
from definitions import CONFIGS, PATHS, STACKS  # noqa: E402

ACTIVE = Answer.json({"active": True, "user": "bench", "roles": ["reader"]})

CASES = [
    # (id, path, headers, cookies, introspection answer)
    ("public", "/health", {}, {}, ACTIVE),
    ("public-with-query", "/health?x=1", {}, {}, ACTIVE),
    ("internal-prefix", "/__halvo__/missing", {}, {}, ACTIVE),
    ("prefix-lookalike", "/__halvo__x", {}, {}, ACTIVE),
    ("no-token", "/orders", {}, {}, ACTIVE),
    ("browser-redirect", "/orders?page=2&q=a b", {"Accept": "text/html,application/xhtml+xml"}, {}, ACTIVE),
    ("bearer-token", "/orders", {"Authorization": "Bearer tok-1"}, {}, ACTIVE),
    ("bearer-lowercase", "/orders", {"Authorization": "bearer tok-1 extra"}, {}, ACTIVE),
    ("two-blanks-falls-back-to-cookie", "/orders", {"Authorization": "Bearer  tok-1"}, {"access_token": "c"}, ACTIVE),
    ("other-scheme-no-cookie", "/orders", {"Authorization": "Basic abc"}, {}, ACTIVE),
    ("cookie-token", "/orders", {}, {"access_token": "tok-2"}, ACTIVE),
    ("inactive", "/orders", {"Authorization": "Bearer tok-1"}, {}, Answer.json({"active": False})),
    ("active-not-true", "/orders", {"Authorization": "Bearer tok-1"}, {}, Answer.json({"active": "yes"})),
    ("answer-not-object", "/orders", {"Authorization": "Bearer tok-1"}, {}, Answer.json([1])),
    ("answer-not-json", "/orders", {"Authorization": "Bearer tok-1"}, {}, Answer.text("<html>")),
]

# Cases where the ASGI guards differ from add_central_auth's by design.
ASGI_CASES = [
    ("inactive-browser-goes-to-login", "/orders", {"Authorization": "Bearer tok-1", "Accept": "text/html"}, {},
     Answer.json({"active": False})),
    ("central-redirects", "/orders", {"Authorization": "Bearer tok-1"}, {},
     Answer(status=302, headers=(("Location", "/elsewhere"),))),
    ("central-fails", "/orders", {"Authorization": "Bearer tok-1"}, {}, Answer(silent=True)),
]

# Served here: every configuration whose modules are installed, except the
# one that hides sniffio (it would hide it from the whole test process).
SERVED = [c for c in CONFIGS if CONFIGS[c].available() and c != "sdk_no_sniffio"]
PYTHON_ASGI = [c for c in ("py_asgi_httpx", "py_asgi_aiohttp") if CONFIGS[c].available()]
MIDDLEWARE = [c for c in ("mw",) if CONFIGS[c].available()]


@pytest.fixture(scope="module")
def central():
    with FakeCentral() as central:
        yield central


@pytest.fixture(scope="module")
def services(central):
    """Every served configuration under uvicorn, started on first use."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_INTROSPECT_URL", central.url("/introspect"))
        mp.setenv("AUTH_LOGIN_URL", central.url("/login"))
        mp.setenv("HALVO_CLIENT_ID", "bench-client")
        mp.setenv("HALVO_CLIENT_SECRET", "bench-client-secret")
        mp.setenv("AUTH_REGISTER_URL", central.url("/register"))
        mp.setenv("SERVICE_NAME", "bench-service")
        mp.setenv("SERVICE_BASE_URL", "http://127.0.0.1")
        mp.setenv("HALVO_SERVICE_SECRET", "bench-service-secret")
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            mp.delenv(name, raising=False)
        import contextlib

        with contextlib.ExitStack() as stack:
            started = {}

            def get(config):
                if config not in started:
                    started[config] = stack.enter_context(serve(build_app(config)))
                return started[config]

            yield get


@pytest.fixture(scope="module")
def client():
    with httpx.Client(timeout=10, follow_redirects=False, trust_env=False) as client:
        yield client


def _ask(client, served, path, headers, cookies):
    headers = dict(headers)
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    res = client.get(served.url(path), headers=headers)
    body = res.json() if res.headers.get("content-type", "").startswith("application/json") else res.text
    # The services listen on different ports; the redirect carries the port.
    location = res.headers.get("location")
    if location is not None:
        location = location.replace(urllib.parse.quote(served.base_url, safe=""), "<service>")
    return res.status_code, location, body, res.headers.get("www-authenticate")


def _answers(central, client, served, case):
    path, headers, cookies, answer = case
    central.reset()
    central.answer(answer)
    got = _ask(client, served, path, headers, cookies)
    return got, [r.header("authorization") for r in central.requests if r.path == "/introspect"]


@pytest.mark.parametrize("python_guard", ["py_literal", "py_shared"])
@pytest.mark.parametrize("path, headers, cookies, answer", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pure_python_guard_answers_like_the_sdk_guard(services, central, client, python_guard, path, headers,
                                                      cookies, answer):
    case = (path, headers, cookies, answer)
    python_answer, python_sent = _answers(central, client, services(python_guard), case)
    sdk_answer, sdk_sent = _answers(central, client, services("sdk"), case)
    assert python_answer[:3] == sdk_answer[:3]
    assert python_sent == sdk_sent


ALL_ASGI_CASES = CASES + ASGI_CASES


@pytest.mark.skipif(len(PYTHON_ASGI + MIDDLEWARE) < 2, reason="aiohttp and the native middleware are not installed")
@pytest.mark.parametrize("path, headers, cookies, answer", [c[1:] for c in ALL_ASGI_CASES],
                         ids=[c[0] for c in ALL_ASGI_CASES])
def test_the_python_asgi_guards_answer_alike_and_like_the_middleware(services, central, client, path, headers,
                                                                     cookies, answer):
    case = (path, headers, cookies, answer)
    reference, reference_sent = _answers(central, client, services("py_asgi_httpx"), case)
    for other in PYTHON_ASGI[1:] + MIDDLEWARE:
        got, sent = _answers(central, client, services(other), case)
        # The middleware's own headers beyond the answer are its business, and
        # its engine asks once more on a fresh connection when one closes
        # before the answer (introspection is safe to repeat).
        if other in MIDDLEWARE:
            assert got[:3] == reference[:3], other
            assert set(sent) == set(reference_sent), other
        else:
            assert got == reference, other
            assert sent == reference_sent, other


@pytest.mark.parametrize(
    "case, expected",
    [
        (ASGI_CASES[0][1:], (307, "<login>", "")),
        (ASGI_CASES[1][1:], (503, None, {"detail": "Auth service unreachable"})),
        (CASES[11][1:], (401, None, {"detail": "Session expired"})),
        (CASES[4][1:], (401, None, {"detail": "Unauthorized"})),
    ],
    ids=["inactive-browser", "central-redirects", "inactive", "no-token"],
)
def test_the_python_asgi_guard_answers_as_the_middleware_is_meant_to(services, central, client, case, expected):
    (status, location, body, authenticate), _ = _answers(central, client, services("py_asgi_httpx"), case)
    if location is not None:
        location = "<login>" if location.startswith(central.url("/login") + "?redirect_url=") else location
    assert (status, location, body) == expected
    if status == 401:
        assert authenticate == ('Bearer error="invalid_token"' if body["detail"] == "Session expired" else "Bearer")


@pytest.mark.parametrize("config", SERVED)
def test_every_configuration_answers_as_the_harness_expects(services, central, client, config):
    central.reset()
    central.answer(ACTIVE)
    served = services(config)
    for path in PATHS:
        headers = dict(path.headers)
        if path.unique_token:
            headers["Authorization"] = "Bearer fresh-token"
        assert client.get(served.url(path.url_path), headers=headers).status_code == CONFIGS[config].expected[path.name], \
            path.name


def test_every_stack_names_known_configurations():
    for stack in STACKS.values():
        assert set(stack.configs) <= set(CONFIGS), stack.name
        assert stack.configs[0] == "bare"  # every ratio is taken against it


def test_a_hidden_module_is_searched_for_and_not_found(tmp_path):
    import subprocess

    script = (
        "import sys; sys.path.insert(0, sys.argv[1])\n"
        "from bench_service import hide_module\n"
        "hide_module('sniffio')\n"
        "try:\n    import sniffio\nexcept ModuleNotFoundError as e:\n    print('hidden', e.name)\n"
        "import json; print('json still imports', json.__name__)\n"
    )
    assert importlib.util.find_spec("sniffio") is not None
    result = subprocess.run([sys.executable, "-c", script, str(BENCH_DIR)], capture_output=True, text=True, timeout=60)
    assert result.stdout.split("\n")[:2] == ["hidden sniffio", "json still imports json"], result.stderr
