"""What an operator watches: Prometheus metrics scraped through the client
library's exposition, OpenTelemetry spans caught by the SDK's in-memory
exporter, and the fields of every log record. All against uvicorn and a
real central service peer on 127.0.0.1.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import httpx
import pytest
from fastapi import FastAPI, Request, WebSocket
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from prometheus_client import REGISTRY, CollectorRegistry, generate_latest
from prometheus_client.parser import text_string_to_metric_families

from halvo_auth_sdk.asgi import CentralAuthMiddleware, install
from peers import guard_options, serve, wait_until
from testing.fake_central import Answer, FakeCentral, unused_url

TOKEN = "tok-observed-9a2"
CLIENT_SECRET = "client-secret-0b7"
SERVICE_SECRET = "service-secret-e44"
ACTIVE = Answer.json({"active": True, "user": "ana", "roles": ["reader"]})
BEARER = {"authorization": f"Bearer {TOKEN}"}


def build_app() -> FastAPI:
    app = FastAPI()

    @app.get("/whoami")
    @app.post("/whoami")
    def whoami(request: Request):
        return {"user": request.state.user}

    @app.get("/health")
    def health():
        return {"status": "ok"}

    @app.websocket("/ws")
    async def ws(websocket: WebSocket):
        await websocket.accept()
        await websocket.close()

    return app


def options_for(central: FakeCentral, **overrides) -> dict:
    return guard_options(central, client_secret=CLIENT_SECRET, service_secret=SERVICE_SECRET) | overrides


@contextlib.contextmanager
def guarded(central: FakeCentral, app: object | None = None, **overrides):
    app = app or build_app()
    install(app, **options_for(central, **overrides))
    with serve(app) as served:
        yield served


@pytest.fixture(autouse=True)
def fresh_central(central):
    central.reset()
    central.answer(ACTIVE)
    central.answer(Answer.text("ok"), path="/register")
    yield
    central.release()


def introspections(central: FakeCentral):
    return [r for r in central.requests if r.path == "/introspect"]


# ------------------------------------------------------------- metrics


def scrape(registry) -> dict[tuple[str, tuple], float]:
    """Every sample of the exposition, keyed by (name, sorted labels)."""
    text = generate_latest(registry).decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def one_request_of_each_outcome(served, central, client) -> None:
    client.get(served.url("/health"))  # public
    client.get(served.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET})  # internal
    client.get(served.url("/whoami"))  # no token
    client.get(served.url("/whoami"), headers=BEARER)  # admitted, introspected
    client.get(served.url("/whoami"), headers=BEARER)  # cached
    client.post(served.url("/whoami"), headers={"cookie": "access_token=other", "origin": "http://evil.test"})
    central.answer(Answer.json({"active": False}))
    client.get(served.url("/whoami"), headers={"authorization": "Bearer inactive-1"})  # inactive
    central.answer(Answer(body=b"<html>"))
    client.get(served.url("/whoami"), headers={"authorization": "Bearer garbled-1"})  # unavailable


def test_metrics_count_every_decision_exchange_and_cache_event(central, client):
    registry = CollectorRegistry()
    with guarded(central, registry=registry, cache_ttl=60) as served:
        assert wait_until(lambda: scrape(registry)[("halvo_auth_registration_state", (("state", "registered"),))] == 1)
        one_request_of_each_outcome(served, central, client)
        samples = scrape(registry)
        text = generate_latest(registry).decode()

    def value(name: str, **labels) -> float:
        return samples[(name, tuple(sorted(labels.items())))]

    for outcome in ("public", "internal", "no_token", "admitted", "cached", "cross_origin", "inactive", "unavailable"):
        assert value("halvo_auth_decisions_total", outcome=outcome) == 1, outcome
    exchanges = {dict(labels)["result"]: v for (name, labels), v in samples.items() if name == "halvo_auth_exchanges_total"}
    assert exchanges.pop("answered") == 2
    assert sum(exchanges.values()) == 1  # the garbled answer, under its cause
    assert value("halvo_auth_cache_events_total", event="hit") == 1
    assert value("halvo_auth_cache_events_total", event="miss") == 3
    assert value("halvo_auth_cache_events_total", event="evicted") == 0
    assert value("halvo_auth_cache_entries") == 1
    assert value("halvo_auth_introspection_duration_seconds_count") == 3
    assert value("halvo_auth_introspection_duration_seconds_bucket", le="+Inf") == 3
    assert 0 < value("halvo_auth_introspection_duration_seconds_sum") < 3 * 3.0
    buckets = [v for (name, labels), v in samples.items() if name == "halvo_auth_introspection_duration_seconds_bucket"]
    assert buckets == sorted(buckets)  # cumulative
    assert value("halvo_auth_introspections_in_flight") == 0
    assert value("halvo_auth_pool_connections", state="idle") + value("halvo_auth_pool_connections", state="busy") >= 0
    assert value("halvo_auth_pool_connections_opened_total") >= 1
    assert value("halvo_auth_breaker_state", state="closed") == 1
    assert value("halvo_auth_breaker_state", state="open") == 0
    assert value("halvo_auth_registration_state", state="registered") == 1
    # No label carries a token, a user or a path.
    for secret in (TOKEN, "inactive-1", "garbled-1", "other", "ana", "/whoami", "/health", CLIENT_SECRET, SERVICE_SECRET):
        assert secret not in text


def test_metrics_of_guards_on_one_registry_add_up_and_default_to_the_global_registry(central, client):
    registry = CollectorRegistry()
    first = CentralAuthMiddleware(build_app(), **options_for(central, registry=registry, register=False))
    second = CentralAuthMiddleware(build_app(), **options_for(central, registry=registry, register=False))
    for guard in (first, second):
        with serve(guard) as served:
            client.get(served.url("/whoami"))
    assert scrape(registry)[("halvo_auth_decisions_total", (("outcome", "no_token"),))] == 2
    assert scrape(registry)[("halvo_auth_registration_state", (("state", "disabled"),))] == 2

    before = scrape(REGISTRY).get(("halvo_auth_decisions_total", (("outcome", "no_token"),)), 0)
    default = CentralAuthMiddleware(build_app(), **options_for(central, register=False))
    with serve(default) as served:
        client.get(served.url("/whoami"))
    assert scrape(REGISTRY)[("halvo_auth_decisions_total", (("outcome", "no_token"),))] == before + 1
    del default


def test_registry_none_records_nowhere(central):
    guard = CentralAuthMiddleware(build_app(), **options_for(central, registry=None, register=False))
    assert guard.stats()["no_token"] == 0  # the counters still serve status()
    with pytest.raises(TypeError, match="registry must be"):
        CentralAuthMiddleware(build_app(), **options_for(central, registry="global", register=False))


# Runs in an interpreter where prometheus_client cannot be imported, then
# opentelemetry neither (recent FastAPI releases need opentelemetry-api for
# themselves: it is taken away once the requests have run).
WITHOUT_EXTRAS = """
import sys
sys.modules["prometheus_client"] = None
from fastapi import FastAPI
from fastapi.testclient import TestClient
from halvo_auth_sdk.asgi import CentralAuthMiddleware, install, status

app = FastAPI()
install(app, introspect_url="http://127.0.0.1:9/i", login_url="/login", client_id="i", client_secret="s", register=False)
with TestClient(app) as client:
    assert client.get("/x").status_code == 401
    assert status(app).decisions["no_token"] == 1
print("prometheus_client imported:", sorted(n for n in sys.modules if n.startswith("prometheus_client") and sys.modules[n]))
for name in [name for name in sys.modules if name.split(".")[0] == "opentelemetry"]:
    del sys.modules[name]
sys.modules["opentelemetry"] = None
for option in ({"registry": object()}, {"tracing": True}):
    try:
        CentralAuthMiddleware(app, introspect_url="http://127.0.0.1:9/i", client_id="i", client_secret="s", **option)
    except ImportError as error:
        print(error)
    else:
        raise AssertionError(option)
"""


def test_without_the_extras_nothing_is_imported_and_asking_for_them_fails_clearly(tmp_path):
    script = tmp_path / "without_extras.py"
    script.write_text(WITHOUT_EXTRAS, encoding="utf-8")
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_"))}
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=environment, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "prometheus_client imported: []"
    assert "halvo-auth-sdk[metrics]" in lines[1] and "halvo-auth-sdk[otel]" in lines[2]


def test_with_metrics_and_tracing_off_the_kit_imports_neither(tmp_path):
    script = tmp_path / "nothing_asked.py"
    script.write_text(
        textwrap.dedent(
            """
            import sys
            before = {name for name in sys.modules if name.split(".")[0] in ("prometheus_client", "opentelemetry")}
            from halvo_auth_sdk.asgi import CentralAuthMiddleware
            CentralAuthMiddleware(lambda *a: None, introspect_url="http://127.0.0.1:9/i", login_url="/l",
                                  client_id="i", client_secret="s", registry=None)
            after = {name for name in sys.modules if name.split(".")[0] in ("prometheus_client", "opentelemetry")}
            import halvo_auth_sdk.asgi as asgi
            # what the framework imports itself aside
            ours = {name for name in sys.modules if name.startswith(("halvo_auth_sdk._metrics", "halvo_auth_sdk._tracing"))}
            print(sorted(n for n in after - before if n.startswith("prometheus_client")), sorted(ours))
            """
        ),
        encoding="utf-8",
    )
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "[] []", result.stdout + result.stderr


# ------------------------------------------------------------- the engine's side


def test_engine_counts_exchanges_by_result_and_by_duration(central):
    from halvo_auth_sdk._introspect import Engine, IntrospectionError

    async def main():
        engine = Engine(central.url("/introspect"), "svc-id", CLIENT_SECRET, cache_ttl=60, cache_size=1)
        refused = Engine(unused_url("/introspect"), "svc-id", CLIENT_SECRET)
        try:
            await engine.introspect("tok-a")
            await engine.introspect("tok-a")  # from the cache
            await engine.introspect("tok-b")  # evicts tok-a
            with pytest.raises(IntrospectionError):
                await refused.introspect("tok-c")
            return engine.stats(), engine.latency(), refused.stats(), refused.latency()
        finally:
            await engine.aclose()
            await refused.aclose()

    stats, (bounds, counts, seconds), refused_stats, refused_latency = asyncio.run(main())
    assert (stats["exchanges_answered"], stats["cache_hits"], stats["cache_misses"], stats["cache_evicted"]) == (2, 1, 2, 1)
    assert not [key for key in stats if key.startswith("exchanges_") and key != "exchanges_answered"]
    assert list(bounds) == sorted(bounds) and len(counts) == len(bounds) + 1
    assert sum(counts) == 2 and 0 < seconds < 2 * 3.0
    failures = {key: value for key, value in refused_stats.items() if key.startswith("exchanges_")}
    assert failures.pop("exchanges_answered") == 0 and sum(failures.values()) == 1
    assert sum(refused_latency[1]) == 1


def test_engine_sends_the_callers_header_lines_with_the_exchange_it_starts(central):
    from halvo_auth_sdk._introspect import Engine

    context = (("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"), ("tracestate", "k=v"))

    async def main():
        engine = Engine(central.url("/introspect"), "svc-id", CLIENT_SECRET)
        try:
            return await engine.introspect("tok-h", context)
        finally:
            await engine.aclose()

    assert asyncio.run(main()) == {"active": True, "user": "ana", "roles": ["reader"]}
    (sent,) = introspections(central)
    assert [(name.lower(), sent.header(name)) for name, _ in context] == list(context)
    assert sent.header("authorization") == "Bearer tok-h" and sent.header("x-client-secret") == CLIENT_SECRET


@pytest.mark.parametrize(
    "headers, error",
    [
        ((("traceparent", "00-a\r\nX-Injected: 1"),), ValueError),
        ((("trace parent", "00"),), ValueError),
        ((("traceparent", "caf\u00e9"),), ValueError),
        ((("traceparent",),), TypeError),
        ([["traceparent", "00"]], TypeError),
        ("traceparent", TypeError),
    ],
)
def test_engine_refuses_header_lines_that_could_change_the_request(central, headers, error):
    from halvo_auth_sdk._introspect import Engine

    engine = Engine(central.url("/introspect"), "svc-id", CLIENT_SECRET)
    with pytest.raises(error):
        engine.introspect("tok-x", headers)
    assert introspections(central) == []


# ------------------------------------------------------------- tracing


@pytest.fixture(scope="module")
def spans():
    exporter = InMemorySpanExporter()
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield exporter
    exporter.clear()


class ServerSpan:
    """An outer ASGI layer that makes a server span current, as an
    instrumentation of the service would."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        tracer = trace.get_tracer("test-server")
        with tracer.start_as_current_span("GET " + scope["path"], kind=trace.SpanKind.SERVER):
            await self.app(scope, receive, send)


def test_an_introspection_is_a_client_span_whose_context_reaches_the_central_service(central, client, spans):
    spans.clear()
    app = build_app()
    install(app, **options_for(central, tracing=True, cache_ttl=60, register=False))
    app.add_middleware(ServerSpan)  # added after: runs outside the guard
    with serve(app) as served:
        client.get(served.url("/whoami"), headers=BEARER)  # exchanged
        client.get(served.url("/whoami"), headers=BEARER)  # cached
        central.answer(Answer.json({"active": False}))
        client.get(served.url("/whoami"), headers={"authorization": "Bearer inactive-2"})
        central.answer(Answer(silent=True))
        client.get(served.url("/whoami"), headers={"authorization": "Bearer failing-2"})
        client.get(served.url("/health"))  # public: no introspection, no span of the guard
    finished = spans.get_finished_spans()
    servers = [s for s in finished if s.instrumentation_scope.name == "test-server"]
    guard_spans = [s for s in finished if s.name == "halvo_auth introspect"]
    assert len(servers) == 5 and len(guard_spans) == 4
    for span, server in zip(guard_spans, servers):
        assert span.kind == trace.SpanKind.CLIENT
        assert span.parent is not None and span.parent.span_id == server.context.span_id
        assert span.context.trace_id == server.context.trace_id
    outcomes = [(s.attributes["halvo_auth.outcome"], s.attributes["halvo_auth.cache_hit"]) for s in guard_spans]
    assert outcomes == [("admitted", False), ("admitted", True), ("inactive", False), ("unavailable", False)]
    assert guard_spans[3].status.status_code == trace.StatusCode.ERROR
    assert guard_spans[0].attributes["server.port"] == central.port
    # The three exchanges carried their span's context to the central service
    # (the failing one twice: a reused connection closed early is tried once more).
    sent = list(dict.fromkeys(r.header("traceparent") for r in introspections(central)))
    expected = [f"00-{s.context.trace_id:032x}-{s.context.span_id:016x}-{s.context.trace_flags:02x}" for s in (guard_spans[0], guard_spans[2], guard_spans[3])]
    assert sent == expected
    for span in guard_spans:
        assert TOKEN not in repr(dict(span.attributes))


def test_without_tracing_no_span_and_no_traceparent(central, client, spans):
    spans.clear()
    with guarded(central, register=False) as served:
        client.get(served.url("/whoami"), headers=BEARER)
    assert [s for s in spans.get_finished_spans() if s.name == "halvo_auth introspect"] == []
    assert [r.header("traceparent") for r in introspections(central)] == [None]


# ------------------------------------------------------------- structured logs


FIELDS = ("halvo_event", "reason", "path", "status", "duration_ms")


def fields_of(record: logging.LogRecord) -> dict:
    """The fields that apply (every record carries all five, None where one does not)."""
    assert all(hasattr(record, name) for name in FIELDS), record.__dict__
    return {name: getattr(record, name) for name in FIELDS if getattr(record, name) is not None}


def test_every_record_carries_its_fields_and_no_secret(central, client, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo_auth_sdk")
    central.answer(Answer.text("who are you", status=401), path="/register")
    with guarded(central) as served:
        client.get(served.url("/who%0Aami"))
        central.answer(Answer.json({"active": False}))
        client.get(served.url("/whoami"), headers=BEARER)
        central.answer(Answer.json(["not", "an", "object"]))
        client.get(served.url("/whoami"), headers={"authorization": "Bearer garbled-3", "accept": "text/html"})
        client.post(served.url("/whoami"), headers={"cookie": f"access_token={TOKEN}", "origin": "http://evil.test"})
        client.get(served.url("/__halvo__/routes"), headers={"X-Halvo-Service-Secret": "guess"})
        client.post(served.url("/__halvo__/revoke"), headers={"X-Halvo-Service-Secret": "guess"}, json={"tokens": []})
        client.post(served.url("/__halvo__/revoke"), headers={"X-Halvo-Service-Secret": SERVICE_SECRET},
                    json={"tokens": [TOKEN]})
    records = [r for r in caplog.records if r.name.startswith("halvo_auth_sdk")]
    by_event = {}
    for record in records:
        assert isinstance(record.halvo_event, str) and record.halvo_event, record.getMessage()
        by_event.setdefault((record.halvo_event, getattr(record, "reason", None)), []).append(fields_of(record))
        shown = repr(record.__dict__)
        for secret in (TOKEN, "garbled-3", CLIENT_SECRET, SERVICE_SECRET, "guess"):
            assert secret not in shown, record.getMessage()
    assert by_event[("refused", "no_token")] == [
        {"halvo_event": "refused", "reason": "no_token", "path": "/who%0Aami", "status": 401}
    ]
    (inactive,) = by_event[("refused", "inactive")]
    assert inactive.pop("duration_ms") >= 0
    assert inactive == {"halvo_event": "refused", "reason": "inactive", "path": "/whoami", "status": 401}
    (unusable,) = by_event[("refused", "invalid_answer")]
    assert unusable["status"] == 503 and unusable["path"] == "/whoami" and unusable["duration_ms"] >= 0
    assert by_event[("refused", "cross_origin")] == [
        {"halvo_event": "refused", "reason": "cross_origin", "path": "/whoami", "status": 403}
    ]
    assert by_event[("routes_refused", "wrong_secret")] == [
        {"halvo_event": "routes_refused", "reason": "wrong_secret", "path": "/__halvo__/routes", "status": 403}
    ]
    assert by_event[("revocation_refused", "wrong_secret")] == [
        {"halvo_event": "revocation_refused", "reason": "wrong_secret", "path": "/__halvo__/revoke", "status": 403}
    ]
    assert by_event[("revoked", "this_process")] == [
        {"halvo_event": "revoked", "reason": "this_process", "status": 200}
    ]
    (refused,) = by_event[("registration_refused", None)]
    assert refused["status"] == 401 and refused["duration_ms"] >= 0


def test_failed_exchanges_and_start_up_steps_carry_fields(central, client, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo_auth_sdk")
    with guarded(central, introspect_url=unused_url("/introspect"), register_url=unused_url("/register"),
                 breaker_threshold=1) as served:
        client.get(served.url("/whoami"), headers=BEARER)
    records = [r for r in caplog.records if r.name.startswith("halvo_auth_sdk")]
    for record in records:
        fields_of(record)  # every one carries the five
    (opened,) = [r for r in records if r.halvo_event == "breaker_opened"]
    assert opened.reason == "unreachable" and opened.levelname == "WARNING"
    events = [(r.halvo_event, getattr(r, "reason", None)) for r in records]
    (registration,) = [r for r in records if r.halvo_event == "registration_failed"]
    assert registration.reason == "ConnectError" and registration.duration_ms >= 0
    # the engine's cause of the failure is the reason
    (failed,) = [r for r in records if r.halvo_event == "refused" and r.reason == "unreachable"]
    assert failed.status == 503 and failed.duration_ms >= 0 and failed.path == "/whoami"


# ------------------------------------------------------------- the documented logging recipes


def documented_log_config() -> str:
    text = (Path(__file__).resolve().parents[1] / "docs" / "asgi.md").read_text(encoding="utf-8")
    match = re.search(r"^<!-- log-config -->\n```json\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    assert match, "docs/asgi.md lost its uvicorn --log-config recipe"
    return match.group(1)


RECIPE_SERVICE = """
from fastapi import FastAPI
from halvo_auth_sdk.asgi import install

app = FastAPI()
install(app)
"""


def test_the_uvicorn_log_config_recipe_shows_the_kit_s_records_with_their_fields(tmp_path, central):
    (tmp_path / "logging.json").write_text(documented_log_config(), encoding="utf-8")
    json.loads(documented_log_config())
    (tmp_path / "service.py").write_text(RECIPE_SERVICE, encoding="utf-8")
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("AUTH_", "HALVO_", "SERVICE_", "SECRETS_"))}
    environment.update(
        AUTH_INTROSPECT_URL=central.url("/introspect"),
        AUTH_LOGIN_URL="https://login.central.test/login",
        HALVO_CLIENT_ID="svc-id",
        HALVO_CLIENT_SECRET=CLIENT_SECRET,
        AUTH_REGISTER_URL=central.url("/register"),
        SERVICE_NAME="orders",
        SERVICE_BASE_URL="http://orders.internal",
        HALVO_SERVICE_SECRET=SERVICE_SECRET,
    )
    central.answer(Answer.json({"active": False}))
    log = tmp_path / "uvicorn.log"
    with open(log, "wb") as output:
        process = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "service:app", "--host", "127.0.0.1", "--port", "0",
             "--log-config", "logging.json"],
            cwd=tmp_path, env=environment, stdout=output, stderr=subprocess.STDOUT,
        )
    try:
        assert wait_until(lambda: "Uvicorn running on" in log.read_text(errors="replace") or process.poll() is not None,
                          timeout=60)
        text = log.read_text(errors="replace")
        port = int(re.search(r"Uvicorn running on http://127\.0\.0\.1:(\d+)", text).group(1))
        httpx.get(f"http://127.0.0.1:{port}/whoami", headers=BEARER, trust_env=False, timeout=10)
        assert wait_until(lambda: "event=refused" in log.read_text(errors="replace"), timeout=10)
    finally:
        process.terminate()
        process.wait(20)
    lines = log.read_text(errors="replace").splitlines()
    assert any("INFO" in line and "event=registered" in line and "status=200" in line for line in lines), lines
    assert any("event=refused reason=inactive path=/whoami status=401" in line for line in lines), lines
    assert any(line.startswith("INFO:") and "Application startup complete" in line for line in lines), lines
    assert not [line for line in lines if "Logging error" in line or TOKEN in line or CLIENT_SECRET in line]
