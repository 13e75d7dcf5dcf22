#!/usr/bin/env python3
"""The application stack alone: CPU per request, in process, no server.

Each configuration of bench_service is called as an ASGI application
(``await app(scope, receive, send)``) on one event loop, with the same
requests as the load runs, and the CPU time of the thread is measured per
request. No sockets, no HTTP parsing, no scheduler: what is left is the
application stack (routing, BaseHTTPMiddleware, the guard, the endpoint), so
the ratios between configurations are far steadier than served throughput on a
shared machine. The introspected path still talks to the real peer named by
AUTH_INTROSPECT_URL (the wait for its answer costs no CPU here).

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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_service import CONFIGS, build_app  # noqa: E402
from run_bench import EXPECTED_STATUS, PATHS  # noqa: E402


def make_scope(path, headers: dict) -> dict:
    target, _, query = path.url_path.partition("?")
    raw_headers = [(b"host", b"127.0.0.1:8000"), (b"user-agent", b"asgi-bench")]
    raw_headers += [(name.lower().encode(), value.encode()) for name, value in headers.items()]
    return {
        "type": "http", "asgi": {"version": "3.0", "spec_version": "2.3"}, "http_version": "1.1",
        "method": "GET", "scheme": "http", "path": target, "raw_path": target.encode(),
        "query_string": query.encode(), "root_path": "", "headers": raw_headers,
        "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000), "state": {},
    }


async def _receive():
    return {"type": "http.request", "body": b"", "more_body": False}


class _Sink:
    """The ASGI send callable; remembers the last status."""

    __slots__ = ("status",)

    def __init__(self) -> None:
        self.status = None

    async def __call__(self, message) -> None:
        if message["type"] == "http.response.start":
            self.status = message["status"]


async def _serve(app, template: dict, sink: _Sink, n: int) -> float:
    t0 = time.thread_time_ns()
    for _ in range(n):
        scope = dict(template)
        scope["state"] = {}
        await app(scope, _receive, sink)
    return (time.thread_time_ns() - t0) / n / 1000.0  # microseconds per request


async def measure(configs: list[str], reps: int, budget_s: float) -> dict:
    apps = {config: build_app(config) for config in configs}
    out = {}
    for path in PATHS:
        template = make_scope(path, path.headers)
        sink = _Sink()
        sizes = {}
        for config, app in apps.items():
            await _serve(app, template, sink, 2)  # warm caches and specialisation
            if sink.status != EXPECTED_STATUS[config][path.name]:
                raise RuntimeError(f"({config}) answered {sink.status} on {path.name}")
            per_request = await _serve(app, template, sink, 3)
            sizes[config] = max(3, int(budget_s * 1e6 / max(per_request, 1.0)))
        samples = {config: [] for config in configs}
        for rep in range(reps):
            order = configs[rep % len(configs):] + configs[:rep % len(configs)]
            for config in order:
                samples[config].append(await _serve(apps[config], template, sink, sizes[config]))
        out[path.name] = {config: {"us": values, "median_us": statistics.median(values)}
                          for config, values in samples.items()}
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="CPU per request through the application stack, in process")
    parser.add_argument("--configs", default="".join(CONFIGS))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    reps, budget = (5, 0.02) if args.quick else (15, 0.05)
    results = {"reps": reps, "loop_budget_ms": budget * 1000,
               "paths": asyncio.run(measure(list(args.configs), reps, budget))}
    for path, row in results["paths"].items():
        print(f"  {path:9s} " + "  ".join(f"({c}) {v['median_us']:8.1f} us" for c, v in row.items()), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
