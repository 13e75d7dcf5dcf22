#!/usr/bin/env python3
"""Micro-benchmark of the native coroutine runtime, in process.

Two figures, CPU time of this thread per call, median of many short loops with
the garbage collector off:

- ``coroutine``: create the guard's coroutine for a public path and drive it
  to the end; it awaits a trivial ``call_next`` and returns its result. This is
  what the runtime itself costs per call (the function call, the per-call
  record, the C++ frame, one await), beside the same thing written as
  ``async def``.
- ``guard``: the guard on an introspected path with a fake client library
  bound on the module, so that no network is involved: four awaits, the
  request state written.

Run it once per build to compare builds: ``python bench/coroutine_micro.py
[--json out.json]``.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

# The guard's stand-in request and client library are the in-process
# benchmark's own.
from micro import SETTINGS, FakeRequest, fake_httpx  # noqa: E402

DOWNSTREAM = object()


async def call_next(request):
    return DOWNSTREAM



async def python_passthrough(request, call_next):
    return await call_next(request)


def loop(fn, request, n: int) -> float:
    gc.disable()
    try:
        t0 = time.thread_time_ns()
        for _ in range(n):
            coro = fn(request, call_next)
            try:
                coro.send(None)
            except StopIteration:
                pass
        return (time.thread_time_ns() - t0) / n
    finally:
        gc.enable()


def measure(fn, request, reps: int, n: int) -> dict:
    coro = fn(request, call_next)
    try:
        coro.send(None)
    except StopIteration as stop:
        if stop.value is not DOWNSTREAM:
            raise RuntimeError(f"unexpected outcome {stop.value!r}") from None
    else:
        coro.close()
        raise RuntimeError("the coroutine suspended although nothing it awaits does")
    samples = sorted(loop(fn, request, n) for _ in range(reps))
    return {"median_ns": round(statistics.median(samples), 1), "min_ns": round(samples[0], 1),
            "max_ns": round(samples[-1], 1), "reps": reps, "calls_per_loop": n}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)

    os.environ.update(SETTINGS)
    from fastapi import FastAPI

    from halvo_auth_sdk import middleware

    app = FastAPI()
    middleware.add_central_auth(app)
    guard = next(m.kwargs["dispatch"] for m in app.user_middleware if "dispatch" in m.kwargs)
    middleware.httpx = fake_httpx

    results = {
        "python": sys.version.split()[0],
        "coroutine": measure(guard, FakeRequest("/health"), args.reps, args.calls),
        "async_def_reference": measure(python_passthrough, FakeRequest("/health"), args.reps, args.calls),
        "guard": measure(guard, FakeRequest("/orders", headers={"authorization": "Bearer bench-token"}), args.reps,
                         args.calls // 4),
    }
    for name in ("coroutine", "async_def_reference", "guard"):
        row = results[name]
        print(f"{name:20} {row['median_ns']:10.1f} ns/call  (min {row['min_ns']}, max {row['max_ns']})")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as file:
            json.dump(results, file, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
