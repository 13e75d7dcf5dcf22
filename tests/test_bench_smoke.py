"""The benchmark's pure-Python guard answers exactly like the SDK's guard.

bench/ compares the two guards' speed; that comparison means something only if
both do the same work. Both benchmark services (bench/bench_service.py,
configurations "c" and "d") are served with uvicorn on 127.0.0.1 and asked the
same requests, introspected at a real peer; every answer must match. No timing
is measured or asserted here.
"""

from __future__ import annotations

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


@pytest.fixture(scope="module")
def guarded_services():
    with FakeCentral() as peer, pytest.MonkeyPatch.context() as mp:
        mp.setenv("AUTH_INTROSPECT_URL", peer.url("/introspect"))
        mp.setenv("AUTH_LOGIN_URL", peer.url("/login"))
        mp.setenv("HALVO_CLIENT_ID", "bench-client")
        mp.setenv("HALVO_CLIENT_SECRET", "bench-client-secret")
        mp.setenv("AUTH_REGISTER_URL", peer.url("/register"))
        mp.setenv("SERVICE_NAME", "bench-service")
        mp.setenv("SERVICE_BASE_URL", "http://127.0.0.1")
        mp.setenv("HALVO_SERVICE_SECRET", "bench-service-secret")
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            mp.delenv(name, raising=False)
        python_app, sdk_app = build_app("c"), build_app("d")
        with serve(python_app) as python_served, serve(sdk_app) as sdk_served, httpx.Client(
            timeout=10, follow_redirects=False, trust_env=False
        ) as client:
            yield peer, client, python_served, sdk_served


def _ask(client, served, path, headers, cookies):
    headers = dict(headers)
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    res = client.get(served.url(path), headers=headers)
    body = res.json() if res.headers.get("content-type", "").startswith("application/json") else res.text
    # The two services listen on different ports; the redirect carries the port.
    location = res.headers.get("location")
    if location is not None:
        location = location.replace(urllib.parse.quote(served.base_url, safe=""), "<service>")
    return res.status_code, location, body


@pytest.mark.parametrize("path, headers, cookies, answer", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pure_python_guard_answers_like_the_sdk_guard(guarded_services, path, headers, cookies, answer):
    peer, client, python_served, sdk_served = guarded_services
    peer.reset()
    peer.answer(answer)
    python_answer = _ask(client, python_served, path, headers, cookies)
    python_sent = [r.header("authorization") for r in peer.requests]
    peer.reset()
    peer.answer(answer)
    sdk_answer = _ask(client, sdk_served, path, headers, cookies)
    sdk_sent = [r.header("authorization") for r in peer.requests]

    assert python_answer == sdk_answer
    assert python_sent == sdk_sent
