#!/usr/bin/env python3
"""Micro-benchmarks: the guard coroutine alone, native against pure Python.

No server and no event loop: each call creates the guard's coroutine with a
minimal fake request and a trivial ``call_next`` and drives it with
``coro.send(None)`` until ``StopIteration``. Nothing the fakes do ever
suspends, so one ``send`` runs the whole guard. The introspected path uses a
fake ``httpx`` module bound on both guard modules (each looks ``httpx`` up at
every use), so it runs without network. By default the response classes are
replaced by bare record classes too, so that what is timed is the guard's own
work; the "framework responses" rows keep Starlette's real classes.

Each path also times a reference: the cheapest ``async def`` with the same
ending (one that only awaits ``call_next``, or only returns a prebuilt answer).
Every guard pays at least that for being a coroutine driven this way; what it
costs above the reference is its own work.

Times are CPU time of this thread (``time.thread_time_ns``) per call, with the
garbage collector off during each timed loop; the two guards alternate, and
each figure is the median of many short loops, with its spread. Also timed:
hits of ``halvo_auth_sdk.keystash.get_secret`` against the same lookup written
in Python behind ``functools.lru_cache``.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import statistics
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

SETTINGS = {
    "AUTH_INTROSPECT_URL": "http://127.0.0.1:9/introspect",
    "AUTH_LOGIN_URL": "http://127.0.0.1:9/login",
    "HALVO_CLIENT_ID": "bench-client",
    "HALVO_CLIENT_SECRET": "bench-client-secret",
    "HALVO_SERVICE_SECRET": "bench-service-secret",
}


# --------------------------------------------------------------------------- fakes


class FakeURL:
    __slots__ = ("path", "_text")

    def __init__(self, path: str, text: str) -> None:
        self.path = path
        self._text = text

    def __str__(self) -> str:
        return self._text


class FakeRequest:
    __slots__ = ("scope", "url", "headers", "cookies", "state")

    def __init__(self, path: str, query: str = "", headers=None, cookies=None) -> None:
        self.scope = {"type": "http", "method": "GET", "path": path, "root_path": ""}
        self.url = FakeURL(path, "http://svc.local" + path + (("?" + query) if query else ""))
        self.headers = headers or {}
        self.cookies = cookies or {}
        self.state = types.SimpleNamespace()


DOWNSTREAM = object()


async def call_next(request):
    return DOWNSTREAM


INTROSPECTION_ANSWER = {"active": True, "user": "bench", "roles": []}


class FakeHTTPResponse:
    __slots__ = ()

    def json(self):
        return INTROSPECTION_ANSWER


FAKE_HTTP_RESPONSE = FakeHTTPResponse()


class FakeAsyncClient:
    __slots__ = ()

    # Keyword parameters like httpx.AsyncClient's own (no **kwargs, which would
    # build a dict per call and charge it to whichever guard passes more).
    def __init__(self, *, timeout=None, verify=True) -> None:
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return None

    async def post(self, url, *, headers=None):
        return FAKE_HTTP_RESPONSE


def _fake_ssl_context(*args, **kwargs):
    return None


fake_httpx = types.SimpleNamespace(AsyncClient=FakeAsyncClient, create_ssl_context=_fake_ssl_context)


class BareJSONResponse:
    __slots__ = ("content", "status_code")

    def __init__(self, content, status_code: int = 200) -> None:
        self.content = content
        self.status_code = status_code


class BareRedirectResponse:
    __slots__ = ("url", "status_code")

    def __init__(self, url, status_code: int = 307) -> None:
        self.url = url
        self.status_code = status_code


CASES = [
    # (name, request factory, substitutes needed)
    ("public", lambda: FakeRequest("/health")),
    ("internal", lambda: FakeRequest("/__halvo__/routes")),
    ("no_token", lambda: FakeRequest("/orders")),
    ("browser", lambda: FakeRequest("/orders", "page=2", {"accept": "text/html,application/xhtml+xml"})),
    ("token", lambda: FakeRequest("/orders", headers={"authorization": "Bearer bench-token"})),
]
FRAMEWORK_CASES = ("no_token", "browser")


# --------------------------------------------------------------------------- guards


def _dispatch_of(app):
    """The function that app.middleware("http") installed last."""
    return next(m.kwargs["dispatch"] for m in app.user_middleware if "dispatch" in m.kwargs)


def load_guards(impls: list[str]) -> dict:
    os.environ.update(SETTINGS)
    from fastapi import FastAPI

    guards = {}
    if "native" in impls:
        from halvo_auth_sdk import middleware

        app = FastAPI()
        middleware.add_central_auth(app)
        guards["native"] = (_dispatch_of(app), middleware)
    if "python" in impls:
        import pure_guard

        app = FastAPI()
        pure_guard.add_python_auth(app)
        guards["python"] = (_dispatch_of(app), pure_guard)
    return guards


def bind(modules, bare_responses: bool) -> dict:
    """Bind the fakes on each guard module; returns what to restore."""
    saved = {}
    for module in modules:
        saved[module] = {name: getattr(module, name) for name in ("httpx", "JSONResponse", "RedirectResponse")}
        module.httpx = fake_httpx
        if bare_responses:
            module.JSONResponse = BareJSONResponse
            module.RedirectResponse = BareRedirectResponse
    return saved


def restore(saved: dict) -> None:
    for module, names in saved.items():
        for name, value in names.items():
            setattr(module, name, value)


def run_once(guard, request):
    coro = guard(request, call_next)
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the guard suspended although nothing it awaits does")


def timed_loop(guard, request, n: int) -> float:
    """CPU nanoseconds per call over n calls."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.thread_time_ns()
        for _ in range(n):
            coro = guard(request, call_next)
            try:
                coro.send(None)
            except StopIteration:
                pass
        t1 = time.thread_time_ns()
    finally:
        if gc_was_enabled:
            gc.enable()
    return (t1 - t0) / n


def calibrate(fn, budget_ns: float) -> int:
    n = 200
    while True:
        per_call = fn(n)
        if per_call * n >= budget_ns / 4 or n >= 1_000_000:
            return max(200, int(budget_ns / max(per_call, 1.0)))
        n *= 4


def describe(values: list[float]) -> dict:
    values = sorted(values)
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else (values[0],) * 3
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "q1": q1, "q3": q3,
            "n": len(values)}


async def _reference_passthrough(request, call_next):
    return await call_next(request)


_PREBUILT_ANSWER = BareJSONResponse({"detail": "Unauthorized"}, status_code=401)


async def _reference_answer(request, call_next):
    return _PREBUILT_ANSWER


# The cheapest coroutine with the same ending as the guard on each path: what
# any guard pays just for being an awaited coroutine that hands the request on
# (or answers). What a guard costs above it is its own work.
REFERENCES = {
    "public": _reference_passthrough,
    "internal": _reference_passthrough,
    "no_token": _reference_answer,
    "browser": _reference_answer,
    "token": _reference_passthrough,
}


def bench_guards(guards: dict, reps: int, budget_ns: float, bare_responses: bool, case_names) -> dict:
    saved = bind([module for _, module in guards.values()], bare_responses)
    try:
        out = {}
        for name, make_request in CASES:
            if name not in case_names:
                continue
            runners = {impl: guard for impl, (guard, _) in guards.items()}
            runners["reference"] = REFERENCES[name]
            requests = {impl: make_request() for impl in runners}
            outcomes = {impl: run_once(guards[impl][0], requests[impl]) for impl in guards}
            n = max(calibrate(lambda k, g=fn, r=requests[impl]: timed_loop(g, r, k), budget_ns)
                    for impl, fn in runners.items())
            samples = {impl: [] for impl in runners}
            order = list(runners)
            for rep in range(reps):
                for impl in order if rep % 2 == 0 else reversed(order):
                    samples[impl].append(timed_loop(runners[impl], requests[impl], n))
            row = {impl: describe(values) for impl, values in samples.items()}
            row["outcome"] = {impl: _outcome(value) for impl, value in outcomes.items()}
            if len(set(row["outcome"].values())) > 1:
                row["mismatch"] = True
            row["calls_per_loop"] = n
            if "native" in samples and "python" in samples:
                row["ratio"] = describe([a / b for a, b in zip(samples["native"], samples["python"])])
                above = [(a - r) / (b - r) for a, b, r in zip(samples["native"], samples["python"], samples["reference"])
                         if b > r]
                if above:
                    row["ratio_above_reference"] = describe(above)
            out[name] = row
        return out
    finally:
        restore(saved)


def _outcome(value) -> str:
    if value is DOWNSTREAM:
        return "call_next"
    status = getattr(value, "status_code", None)
    return f"{type(value).__name__} {status}"


def bench_get_secret(reps: int, budget_ns: float, with_native: bool) -> dict:
    os.environ["HALVO_SERVICE_SECRET"] = SETTINGS["HALVO_SERVICE_SECRET"]

    @functools.lru_cache(maxsize=128)
    def python_get_secret(name: str) -> str:
        if type(name) is not str:
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
        provider = os.getenv("SECRETS_PROVIDER", "env").lower()
        if provider == "env":
            return os.getenv(name)
        raise Exception(f"Unknown SECRETS_PROVIDER '{provider}'")

    impls = {"python": python_get_secret}
    if with_native:
        from halvo_auth_sdk.keystash import get_secret

        impls["native"] = get_secret
    name = "HALVO_SERVICE_SECRET"
    for fn in impls.values():
        if fn(name) != SETTINGS["HALVO_SERVICE_SECRET"]:
            raise RuntimeError("get_secret did not return the secret")

    def loop(fn, n):
        gc.disable()
        try:
            t0 = time.thread_time_ns()
            for _ in range(n):
                fn(name)
            return (time.thread_time_ns() - t0) / n
        finally:
            gc.enable()

    n = max(calibrate(lambda k, f=fn: loop(f, k), budget_ns) for fn in impls.values())
    samples = {impl: [] for impl in impls}
    for rep in range(reps):
        for impl, fn in (impls.items() if rep % 2 == 0 else reversed(impls.items())):
            samples[impl].append(loop(fn, n))
    out = {impl: describe(values) for impl, values in samples.items()}
    if with_native:
        out["ratio"] = describe([a / b for a, b in zip(samples["native"], samples["python"])])
    return out


def bench_pieces(reps: int, budget_ns: float) -> dict:
    """Costs that both guards pay on the live paths, for reading the figures."""
    import urllib.parse

    from starlette.requests import Request
    from starlette.responses import JSONResponse, RedirectResponse

    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
        "path": "/health", "raw_path": b"/health", "query_string": b"", "root_path": "",
        "headers": [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"wrk")],
        "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000),
    }
    url_text = "http://127.0.0.1:8000/orders?page=2"
    pieces = {
        "request_url_path": ("`request.url.path` on a new Starlette `Request` (builds the URL)",
                             lambda: Request(scope).url.path),
        "new_request": ("a new Starlette `Request` alone (subtract from the line above)", lambda: Request(scope)),
        "quote": ("`urllib.parse.quote(url, safe=\"\")` of a 35-character URL", lambda: urllib.parse.quote(url_text, safe="")),
        "json_response": ("`JSONResponse({\"detail\": \"Unauthorized\"}, status_code=401)`",
                          lambda: JSONResponse({"detail": "Unauthorized"}, status_code=401)),
        "redirect_response": ("`RedirectResponse(location)`", lambda: RedirectResponse("http://login/?r=" + url_text)),
    }
    out = {}
    for key, (label, fn) in pieces.items():
        def loop(n, fn=fn):
            gc.disable()
            try:
                t0 = time.thread_time_ns()
                for _ in range(n):
                    fn()
                return (time.thread_time_ns() - t0) / n
            finally:
                gc.enable()

        n = calibrate(loop, budget_ns / 2)
        out[key] = {"label": label, **describe([loop(n) for _ in range(max(3, reps // 3))])}
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="guard micro-benchmarks (CPU time per call)")
    parser.add_argument("--quick", action="store_true", help="fewer, shorter loops")
    parser.add_argument("--impls", default="native,python", help="comma-separated: native,python")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)
    impls = args.impls.split(",")
    reps, budget = (7, 10e6) if args.quick else (21, 40e6)

    guards = load_guards(impls)
    results = {
        "reps": reps,
        "loop_budget_ms": budget / 1e6,
        "python": sys.version.split()[0],
        "guard": bench_guards(guards, reps, budget, True, [c for c, _ in CASES]),
        "guard_framework_responses": bench_guards(guards, reps, budget, False, FRAMEWORK_CASES),
        "get_secret": bench_get_secret(reps, budget, "native" in impls),
        "pieces": bench_pieces(reps, budget),
    }

    print(f"CPU ns per call, median of {reps} loops")
    for title, table in (("guard, bare responses", results["guard"]),
                         ("guard, framework responses", results["guard_framework_responses"])):
        print(f"  {title}:")
        for case, row in table.items():
            cells = "  ".join(f"{impl} {row[impl]['median']:8.0f}" for impl in [*impls, "reference"] if impl in row)
            ratio = f"  native/python {row['ratio']['median']:.3f}" if "ratio" in row else ""
            if "ratio_above_reference" in row:
                ratio += f" (above reference {row['ratio_above_reference']['median']:.3f})"
            flag = "  OUTCOMES DIFFER" if row.get("mismatch") else ""
            print(f"    {case:9s} {cells}{ratio}   outcome {row['outcome']}{flag}")
    gs = results["get_secret"]
    print("  get_secret hit: " + "  ".join(f"{impl} {gs[impl]['median']:.0f}" for impl in impls if impl in gs))
    for piece in results["pieces"].values():
        print(f"  {piece['median']:8.0f}  {piece['label']}")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
