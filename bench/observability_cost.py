#!/usr/bin/env python3
"""What CentralAuthMiddleware's metrics and tracing cost a request, in process.

The guard alone around the minimal application of guard_cpu.py, called
directly on one event loop, CPU time of the thread per request (the
application's own subtracted), with the fake central service in a process of
its own. Variants of the same guard (cache on, so the token path is a cache
hit):

    off          registry=None, tracing off
    metrics      registry= a CollectorRegistry of its own
    tracing_api  tracing=True with opentelemetry-api alone (no SDK: spans do nothing)
    tracing_sdk  tracing=True under the SDK's TracerProvider (spans recorded, no exporter)

and the CPU of one scrape of the guard's metrics (generate_latest). Bounded:
a few seconds; loads 127.0.0.1 only. Prints a summary; --json writes it.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent))

from guard_cpu import inner_app, measure_cpu  # noqa: E402

REPO = BENCH.parent


def start_central(workdir: Path) -> tuple[subprocess.Popen, int]:
    port_file = workdir / "central.port"
    proc = subprocess.Popen([sys.executable, str(REPO / "testing" / "fake_central.py"), "--behaviour", "central",
                             "--port-file", str(port_file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if port_file.exists() and port_file.read_text().strip():
            return proc, int(port_file.read_text())
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the fake central service did not start")


def guard(**options):
    from halvo_auth_sdk.asgi import CentralAuthMiddleware

    return CentralAuthMiddleware(inner_app, cache_ttl=60.0, register=False, **options)


async def close(guards: dict) -> None:
    for g in guards.values():
        engine = getattr(g, "engine", None)
        if engine is not None:
            await engine.aclose()


def scrape_cost(reps: int) -> float:
    from prometheus_client import CollectorRegistry, generate_latest

    registry = CollectorRegistry()
    kept = guard(registry=registry)
    generate_latest(registry)
    t0 = time.thread_time_ns()
    for _ in range(reps):
        generate_latest(registry)
    del kept
    return (time.thread_time_ns() - t0) / reps / 1000.0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=9)
    parser.add_argument("--budget", type=float, default=0.03, help="seconds of CPU per loop")
    parser.add_argument("--json")
    args = parser.parse_args(argv)

    import tempfile

    from prometheus_client import CollectorRegistry

    workdir = Path(tempfile.mkdtemp(prefix="halvo-observability-"))
    central, port = start_central(workdir)
    os.environ["AUTH_INTROSPECT_URL"] = f"http://127.0.0.1:{port}/introspect"
    os.environ.setdefault("AUTH_LOGIN_URL", "https://login.bench.test/login")
    os.environ.setdefault("HALVO_CLIENT_ID", "bench")
    os.environ.setdefault("HALVO_CLIENT_SECRET", "bench-secret")
    results: dict = {"reps": args.reps, "loop_budget_ms": args.budget * 1000, "load_before": os.getloadavg()}
    try:

        async def api_only():
            guards = {"app": inner_app, "off": guard(registry=None), "metrics": guard(registry=CollectorRegistry()),
                      "tracing_api": guard(registry=None, tracing=True)}
            try:
                return await measure_cpu(guards, args.reps, args.budget)
            finally:
                await close(guards)

        async def with_sdk():
            guards = {"app": inner_app, "off": guard(registry=None), "tracing_sdk": guard(registry=None, tracing=True)}
            try:
                return await measure_cpu(guards, args.reps, args.budget)
            finally:
                await close(guards)

        results["api"] = asyncio.run(api_only())
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider

        trace.set_tracer_provider(TracerProvider())
        results["sdk"] = asyncio.run(with_sdk())
        results["scrape_us"] = scrape_cost(200)
    finally:
        central.terminate()
        central.wait(10)
    results["load_after"] = os.getloadavg()

    for phase in ("api", "sdk"):
        for path, row in results[phase].items():
            print(f"  {phase} {path:12s} " + "  ".join(
                f"{name} {v['guard']['median']:6.1f}us" for name, v in row.items() if name != "app"), flush=True)
    print(f"  one scrape of one guard's metrics: {results['scrape_us']:.0f} us")
    print(f"  load average before/after: {results['load_before']} / {results['load_after']}")
    if args.json:
        Path(args.json).write_text(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
