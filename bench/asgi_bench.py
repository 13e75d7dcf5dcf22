#!/usr/bin/env python3
"""The application stack alone: CPU per request, in process, no server.

Each configuration of bench_service is called as an ASGI application
(``await app(scope, receive, send)``) on one event loop, with the same
requests as the load runs, and the CPU time of the thread is measured per
request. No sockets, no HTTP parsing, no scheduler: what is left is the
application stack (routing, BaseHTTPMiddleware, the guard, the endpoint), so
the ratios between configurations are far steadier than served throughput on a
shared machine. The token paths still talk to the fake central service named
by AUTH_INTROSPECT_URL (the wait for its answer costs no CPU here); on the
introspected path every request carries a token never sent before.

The configurations alternate in rotating order, many short loops each; prints
one JSON object (or writes it to --json).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_service import build_app  # noqa: E402
from definitions import CONFIGS, PATHS, STACKS, StatusSink, asgi_receive  # noqa: E402


def make_scope(path, headers: dict, token: str | None = None) -> dict:
    target, _, query = path.url_path.partition("?")
    raw_headers = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"asgi-bench")]
    raw_headers += [(name.lower().encode(), value.encode()) for name, value in headers.items()]
    if token is not None:
        raw_headers.append((b"authorization", b"Bearer " + token.encode()))
    return {
        "type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
        "method": "GET", "scheme": "http", "path": target, "raw_path": target.encode(),
        "query_string": query.encode(), "root_path": "", "headers": raw_headers,
        "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000), "state": {},
    }


class Scopes:
    """The requests of one path; a token never sent before on the introspected path."""

    def __init__(self, path) -> None:
        self.path = path
        self.template = make_scope(path, path.headers)
        self.prefix = "stack-" + uuid.uuid4().hex[:8] + "-"
        self.n = 0

    def take(self, n: int) -> list[dict]:
        if not self.path.unique_token:
            return [dict(self.template, state={}) for _ in range(n)]
        self.n += n
        return [make_scope(self.path, self.path.headers, f"{self.prefix}{i}") for i in range(self.n - n, self.n)]


async def _serve(app, scopes: Scopes, sink: StatusSink, n: int) -> float:
    batch = scopes.take(n)
    t0 = time.thread_time_ns()
    for scope in batch:
        await app(scope, asgi_receive, sink)
    return (time.thread_time_ns() - t0) / n / 1000.0  # microseconds per request


async def measure(configs: list[str], reps: int, budget_s: float) -> dict:
    apps = {config: build_app(config) for config in configs}
    out = {}
    for path in PATHS:
        scopes = {config: Scopes(path) for config in configs}
        sink = StatusSink()
        sizes = {}
        for config, app in apps.items():
            await _serve(app, scopes[config], sink, 2)  # warm caches and specialisation
            if sink.status != CONFIGS[config].expected[path.name]:
                raise RuntimeError(f"({config}) answered {sink.status} on {path.name}")
            per_request = await _serve(app, scopes[config], sink, 3)
            sizes[config] = max(3, int(budget_s * 1e6 / max(per_request, 1.0)))
        samples = {config: [] for config in configs}
        for rep in range(reps):
            order = configs[rep % len(configs):] + configs[:rep % len(configs)]
            for config in order:
                samples[config].append(await _serve(apps[config], scopes[config], sink, sizes[config]))
        out[path.name] = {config: {"us": values, "median_us": statistics.median(values)}
                          for config, values in samples.items()}
    for app in apps.values():
        await _close_pools(app)
    return out


async def _close_pools(app) -> None:
    """Close the pooled clients of the ASGI guards, as the lifespan shut-down would."""
    layer = getattr(app, "middleware_stack", None)
    while layer is not None:
        if hasattr(layer, "aclose"):
            await layer.aclose()
        layer = getattr(layer, "app", None)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="CPU per request through the application stack, in process")
    parser.add_argument("--configs", default=",".join(STACKS["asyncio"].configs),
                        help="comma-separated configuration names")
    parser.add_argument("--reps", type=int, default=11)
    parser.add_argument("--budget", type=float, default=0.04, help="seconds of CPU per loop")
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    configs = [c for c in args.configs.split(",") if CONFIGS[c].available()]
    if "sdk_no_sniffio" in configs:
        # It hides a module for the whole process: measured where it is served only.
        configs.remove("sdk_no_sniffio")
    results = {"reps": args.reps, "loop_budget_ms": args.budget * 1000,
               "paths": asyncio.run(measure(configs, args.reps, args.budget))}
    for path, row in results["paths"].items():
        print(f"  {path:12s} " + "  ".join(f"{c} {v['median_us']:.1f}" for c, v in row.items()), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
