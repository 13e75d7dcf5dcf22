#!/usr/bin/env python3
"""The ASGI guards alone, in process: CPU per request, and floods.

CPU per request: each guard wraps the same minimal ASGI application (one
JSON answer) and is called directly (``await guard(scope, receive, send)``)
on one event loop, no server and no sockets except the introspection's own.
The CPU time of the thread is counted, so the wait for the central service
(the fake central service in another process, AUTH_INTROSPECT_URL) costs
nothing here; what is left is the guard's own work plus the minimal
application, which is measured alone too and subtracted, loop by loop.

Floods (CentralAuthMiddleware only): 1,000 concurrent requests that carry one
token, then twice N random tokens at once, against a fake central service in
this process;
its counters give the introspections received and the most connections open
at once, and the process's RSS after each random flood shows whether memory
stays flat.

Prints a summary; writes one JSON object with --json.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import sys
import time
import uuid
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent))

from definitions import CONFIGS, PATH_BY_NAME, TOKEN, StatusSink, asgi_receive, summary  # noqa: E402

CPU_PATHS = ["public", "no_token", "token", "introspected"]
ANSWER_BODY = b'{"ok":true}'


async def inner_app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"content-length", b"11")]})
    await send({"type": "http.response.body", "body": ANSWER_BODY})


def scope_for(path_name: str, token: str | None = None) -> dict:
    path = PATH_BY_NAME[path_name]
    target, _, query = path.url_path.partition("?")
    headers = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"guard-cpu")]
    headers += [(k.lower().encode(), v.encode()) for k, v in path.headers.items()]
    if token is not None:
        headers.append((b"authorization", b"Bearer " + token.encode()))
    return {
        "type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
        "method": "GET", "scheme": "http", "path": target, "raw_path": target.encode(),
        "query_string": query.encode(), "root_path": "", "headers": headers,
        "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000), "state": {},
    }


def build_guards(names: list[str]) -> dict:
    from asgi_guard import PythonASGIGuard
    from bench_service import PassThrough

    guards = {"app": inner_app, "noop_asgi": PassThrough(inner_app)}
    for name in names:
        if name not in CONFIGS or not CONFIGS[name].available():
            continue
        cache = 60.0 if CONFIGS[name].cache else 0.0
        if name in ("mw", "mw_cache"):
            from halvo_auth_sdk.asgi import CentralAuthMiddleware

            guards[name] = CentralAuthMiddleware(inner_app, cache_ttl=cache, register=False, registry=None)
        elif name.startswith("py_asgi_"):
            guards[name] = PythonASGIGuard(inner_app, client="aiohttp" if "aiohttp" in name else "httpx",
                                           cache_ttl=cache)
    return guards


class Requests:
    """Scopes for one path; a fresh token per request on the introspected path."""

    def __init__(self, path_name: str) -> None:
        self.path_name = path_name
        self.fixed = scope_for(path_name)
        self.prefix = "cpu-" + uuid.uuid4().hex[:8] + "-"
        self.n = 0

    def next(self) -> dict:
        if self.path_name != "introspected":
            scope = dict(self.fixed)
            scope["state"] = {}
            return scope
        self.n += 1
        return scope_for("introspected", f"{self.prefix}{self.n}")


async def _loop(guard, requests: Requests, sink: StatusSink, n: int) -> float:
    scopes = [requests.next() for _ in range(n)]
    t0 = time.thread_time_ns()
    for scope in scopes:
        await guard(scope, asgi_receive, sink)
    return (time.thread_time_ns() - t0) / n / 1000.0


async def measure_cpu(guards: dict, reps: int, budget_s: float) -> dict:
    out = {}
    for path_name in CPU_PATHS:
        sink = StatusSink()
        requests = {name: Requests(path_name) for name in guards}
        sizes = {}
        outcome = {}
        for name, guard in guards.items():
            await _loop(guard, requests[name], sink, 20)  # warm the pools, caches and specialisation
            outcome[name] = sink.status
            per = await _loop(guard, requests[name], sink, 5)
            sizes[name] = max(5, int(budget_s * 1e6 / max(per, 1.0)))
        samples = {name: [] for name in guards}
        names = list(guards)
        gc.collect()
        for rep in range(reps):
            order = names[rep % len(names):] + names[:rep % len(names)]
            for name in order:
                samples[name].append(await _loop(guards[name], requests[name], sink, sizes[name]))
        row = {}
        for name, values in samples.items():
            own = [v - a for v, a in zip(values, samples["app"])]
            row[name] = {"us": values, "summary": summary(values), "guard_us": own, "guard": summary(own),
                         "status": outcome[name]}
        out[path_name] = row
    return out


# --------------------------------------------------------------------------- floods


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def flood(guard, scopes: list[dict]) -> dict:
    sinks = [StatusSink() for _ in scopes]
    started = time.monotonic()
    await asyncio.gather(*(guard(scope, asgi_receive, sink) for scope, sink in zip(scopes, sinks)))
    statuses: dict[str, int] = {}
    for sink in sinks:
        statuses[str(sink.status)] = statuses.get(str(sink.status), 0) + 1
    return {"seconds": time.monotonic() - started, "statuses": statuses}


async def measure_floods(names: list[str], random_tokens: int) -> dict:
    from testing.fake_central import Answer, FakeCentral

    out = {}
    session = {"active": True, "user": "bench", "roles": []}
    with FakeCentral(Answer.json(session), record=False) as central:
        os.environ["AUTH_INTROSPECT_URL"] = central.url("/introspect")
        guards = build_guards(names)
        for name in names:
            if name not in guards:
                continue
            guard = guards[name]
            row = {}
            # One token, many requests at once: the answer comes late enough
            # that every request is waiting when it does.
            central.reset()
            central.answer(Answer.json(session, delay=0.2))
            one = await flood(guard, [scope_for("token") for _ in range(1000)])
            row["one_token"] = one | {"introspections": central.stats()["requests"]}
            if name == "mw":
                central.reset()
                central.answer(Answer.json(session))
                floods = []
                for round_ in range(2):
                    scopes = [scope_for("introspected", f"flood-{round_}-{i}-{uuid.uuid4().hex}")
                              for i in range(random_tokens)]
                    result = await flood(guard, scopes)
                    del scopes
                    gc.collect()
                    floods.append(result | {"rss_mib": rss_mib()})
                stats = central.stats()
                row["random"] = {"tokens": random_tokens, "floods": floods, "introspections": stats["requests"],
                                 "peak_connections": stats["peak_connections"],
                                 "connections_opened": stats["connections_opened"],
                                 "rss_growth_mib": floods[1]["rss_mib"] - floods[0]["rss_mib"]}
            if hasattr(guard, "aclose"):
                await guard.aclose()
            out[name] = row
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="the ASGI guards in process: CPU per request, floods")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--flood-tokens", type=int)
    parser.add_argument("--no-floods", action="store_true")
    args = parser.parse_args(argv)
    reps, budget = (3, 0.01) if args.quick else (15, 0.04)
    tokens = args.flood_tokens or (1_000 if args.quick else 10_000)
    names = ["mw", "mw_cache", "py_asgi_httpx", "py_asgi_httpx_cache", "py_asgi_aiohttp"]

    async def run_cpu():
        guards = build_guards(names)
        try:
            return await measure_cpu(guards, reps, budget)
        finally:
            for guard in guards.values():
                if hasattr(guard, "aclose"):
                    await guard.aclose()

    results = {"reps": reps, "loop_budget_ms": budget * 1000, "token": TOKEN,
               "available": [n for n in names if CONFIGS[n].available()]}
    results["cpu"] = asyncio.run(run_cpu())
    for path_name, row in results["cpu"].items():
        print(f"  {path_name:12s} " + "  ".join(f"{name} {v['summary']['median']:7.1f}us" for name, v in row.items()),
              flush=True)
    if not args.no_floods:
        if CONFIGS["mw"].available():
            try:
                results["floods"] = asyncio.run(measure_floods(["mw"], tokens))
            except Exception as error:  # the figures of the other phases still count
                results["floods"] = {"error": f"{type(error).__name__}: {error}"}
            print("  floods:", json.dumps(results["floods"]), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
