"""What the benchmark measures: configurations, paths, server stacks, targets
and the statistics every figure goes through.

The runner (run_bench.py) and the report (report.py) both read this module;
neither imports the other: the runner writes its figures as JSON, the report
reads that JSON.
"""

from __future__ import annotations

import importlib.util
import re
import statistics
from dataclasses import dataclass, field
from pathlib import Path

BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
TOKEN = "bench-token"


@dataclass(frozen=True)
class BenchPath:
    name: str
    label: str
    url_path: str
    headers: dict
    unique_token: bool = False  # each request carries a token never sent before


PATHS = [
    BenchPath("public", "public (/health)", "/health", {}),
    BenchPath("no_token", "no token (401)", "/orders", {}),
    BenchPath("browser", "browser, no token (redirect)", "/orders?page=2", {"Accept": BROWSER_ACCEPT}),
    BenchPath("token", "one token, repeated (a cache hit when cached)", "/orders",
              {"Authorization": f"Bearer {TOKEN}"}),
    BenchPath("introspected", "a new token each request (introspected)", "/orders", {}, unique_token=True),
]
PATH_BY_NAME = {p.name: p for p in PATHS}
# Served under load; the browser path answers like the 401 path at about the
# same cost and is measured in process only.
SERVED_PATHS = ["public", "no_token", "token", "introspected"]

GUARDED = {"public": 200, "no_token": 401, "browser": 307, "token": 200, "introspected": 200}
UNGUARDED = {"public": 200, "no_token": 200, "browser": 200, "token": 200, "introspected": 200}


@dataclass(frozen=True)
class Config:
    name: str
    label: str
    description: str
    guarded: bool = True
    requires: str | None = None  # a module that must be importable, else the configuration is skipped
    cache: bool = False  # answers repeated tokens from a cache (the token path is then a cache hit)

    @property
    def expected(self) -> dict:
        return GUARDED if self.guarded else UNGUARDED

    def available(self) -> bool:
        if self.requires is None:
            return True
        try:
            return importlib.util.find_spec(self.requires) is not None
        except ImportError:
            return False


MIDDLEWARE_MODULE = "halvo_auth_sdk.asgi"

CONFIGS = {
    c.name: c
    for c in [
        Config("bare", "bare app", "the FastAPI application alone", guarded=False),
        Config("noop_http", "no-op http middleware",
               '`@app.middleware("http")` whose body is `return await call_next(request)`', guarded=False),
        Config("noop_asgi", "no-op ASGI middleware",
               "a pure-ASGI pass-through written in Python (`await self.app(scope, receive, send)`)", guarded=False),
        Config("py_literal", "pure-Python guard, literal",
               "bench/pure_guard.py: an `async def` http middleware with a new `httpx.AsyncClient(timeout=3)` per "
               "introspection, each building its own SSL context (the guard exactly as its contract reads)"),
        Config("py_shared", "pure-Python guard, shared trust store",
               "the same pure-Python guard with one SSL context built once and handed to every client "
               "(`verify=`): the same work as the SDK's `add_central_auth` guard"),
        Config("sdk", "add_central_auth", "`halvo_auth_sdk.middleware.add_central_auth(app)`, the native guard"),
        Config("sdk_no_sniffio", "add_central_auth, no sniffio",
               "the same, with `sniffio` hidden from imports: httpcore then searches for it again at every "
               "lock set-up, as when nothing installs it"),
        Config("mw", "CentralAuthMiddleware", "`app.add_middleware(CentralAuthMiddleware, registry=None)`, cache off",
               requires=MIDDLEWARE_MODULE),
        Config("mw_cache", "CentralAuthMiddleware, cache",
               "`app.add_middleware(CentralAuthMiddleware, cache_ttl=60, registry=None)`: the token path is a cache "
               "hit", requires=MIDDLEWARE_MODULE, cache=True),
        Config("mw_metrics", "CentralAuthMiddleware, metrics",
               "the `mw` configuration recording Prometheus metrics (`registry=` a `CollectorRegistry`)",
               requires="prometheus_client"),
        Config("mw_cache_metrics", "CentralAuthMiddleware, cache, metrics",
               "the `mw_cache` configuration recording Prometheus metrics", requires="prometheus_client", cache=True),
        Config("py_asgi_httpx", "pure-Python ASGI guard, pooled httpx",
               "bench/asgi_guard.py: the middleware's rules in a Python ASGI middleware with one pooled "
               "`httpx.AsyncClient`, cache off"),
        Config("py_asgi_httpx_cache", "pure-Python ASGI guard, pooled httpx, cache",
               "the same with a cache of active answers (digest keys, LRU, 60 s): the token path is a cache hit",
               cache=True),
        Config("py_asgi_aiohttp", "pure-Python ASGI guard, pooled aiohttp",
               "the same guard with one pooled `aiohttp.ClientSession`, cache off", requires="aiohttp"),
    ]
}


@dataclass(frozen=True)
class Stack:
    name: str
    label: str
    loop: str
    http: str
    configs: tuple[str, ...]
    requires: tuple[str, ...] = ()

    def available(self) -> bool:
        return all(importlib.util.find_spec(m) is not None for m in self.requires)


STACKS = {
    s.name: s
    for s in [
        Stack("asyncio", "uvicorn, asyncio + h11", "asyncio", "h11",
              ("bare", "noop_http", "noop_asgi", "py_literal", "py_shared", "sdk", "sdk_no_sniffio",
               "mw", "mw_cache", "mw_metrics", "mw_cache_metrics", "py_asgi_httpx", "py_asgi_httpx_cache",
               "py_asgi_aiohttp")),
        Stack("uvloop", "uvicorn, uvloop + httptools", "uvloop", "httptools",
              ("bare", "noop_asgi", "sdk", "mw", "mw_cache", "py_asgi_httpx", "py_asgi_httpx_cache",
               "py_asgi_aiohttp"),
              requires=("uvloop", "httptools")),
    ]
}

# Settings shared by every served configuration; loop and http come from the stack.
UVICORN_SETTINGS = {"workers": 1, "access_log": False, "log_level": "warning", "lifespan": "on"}


# --------------------------------------------------------------------------- targets


@dataclass(frozen=True)
class Target:
    key: str
    source: str  # the wording, shortened
    kind: str  # "served", "guard_cpu", "cache_hit_extra", "engine", "flood"
    bound: float
    at_least: bool = True  # figure >= bound, else figure <= bound
    path: str = ""
    num: str = ""
    den: str = ""
    stack: str = ""
    extra: dict = field(default_factory=dict)

    def met(self, value: float | None) -> bool | None:
        if value is None:
            return None
        return value >= self.bound if self.at_least else value <= self.bound


def _served(key, source, stack, path, num, den, bound):
    return Target(key, source, "served", bound, True, path, num, den, stack)


TARGETS = []
for _stack in ("asyncio", "uvloop"):
    TARGETS += [
        _served(f"mw-public-{_stack}", "middleware, public path >= 0.97x the bare app", _stack, "public", "mw", "bare", 0.97),
        _served(f"mw-cachehit-{_stack}", "middleware, cache-hit request >= 0.95x the bare app", _stack, "token",
                "mw_cache", "bare", 0.95),
        _served(f"mw-401-{_stack}", "middleware, request without a token >= 1.3x the bare app", _stack, "no_token",
                "mw", "bare", 1.3),
        _served(f"engine-bare-{_stack}", "introspected request, cache off, >= 0.7x the bare app", _stack,
                "introspected", "mw", "bare", 0.7),
        _served(f"engine-sdk-{_stack}", "introspected request, cache off, >= 6x add_central_auth's guard", _stack,
                "introspected", "mw", "sdk", 6.0),
    ]
TARGETS += [
    _served("metrics-cachehit-asyncio", "metrics on, cache-hit request >= 0.97x metrics off", "asyncio", "token",
            "mw_cache_metrics", "mw_cache", 0.97),
    _served("metrics-introspected-asyncio", "metrics on, introspected request >= 0.95x metrics off", "asyncio",
            "introspected", "mw_metrics", "mw", 0.95),
    Target("cpu-public", "guard CPU on the public path <= 1/3 of a pure-Python ASGI guard", "guard_cpu", 1 / 3, False,
           path="public", num="mw", den="py_asgi_httpx"),
    Target("cpu-cachehit", "guard CPU on a cache hit <= 1/3 of a pure-Python ASGI guard", "guard_cpu", 1 / 3, False,
           path="token", num="mw_cache", den="py_asgi_httpx_cache"),
    Target("cachehit-extra", "a cache hit costs no more than the public path + 2 us", "cache_hit_extra", 2.0, False,
           num="mw_cache"),
    Target("client-cpu", "client CPU per introspection <= 60 us", "client_cpu", 60.0, False, num="mw"),
    Target("single-flight", "1,000 concurrent requests, one token: exactly one introspection", "flood", 1, False,
           extra={"measure": "one_token_introspections", "exact": 1}),
    Target("flood-connections", "10,000 random tokens: at most max_introspections connections at any time",
           "flood", 100, False, extra={"measure": "random_peak_connections"}),
    Target("flood-rss",
           "10,000 random tokens: service RSS flat (growth from the first flood to the last, MiB; bound chosen here)",
           "flood", 4.0, False, extra={"measure": "random_rss_growth_mib"}),
    Target("degraded-public", "central service that never answers: public path >= 0.9x its rps with a healthy one",
           "degraded", 0.9, True, path="public"),
    Target("degraded-cached", "central service that never answers: cached token >= 0.9x its rps with a healthy one",
           "degraded", 0.9, True, path="cached"),
]
TARGET_BY_KEY = {t.key: t for t in TARGETS}


# --------------------------------------------------------------------------- plans


@dataclass(frozen=True)
class Plan:
    reps: int  # same-time rounds per path
    seconds: int  # length of one same-time run
    warmup_seconds: int
    connections: int
    profile_seconds: int
    stack_reps: int  # in-process loops per configuration and path
    stack_budget_s: float
    cpu_reps: int  # guard CPU loops
    flood_tokens: int
    quick: bool


FULL = Plan(reps=6, seconds=4, warmup_seconds=2, connections=8, profile_seconds=6, stack_reps=11, stack_budget_s=0.04,
            cpu_reps=15, flood_tokens=10_000, quick=False)
QUICK = Plan(reps=2, seconds=2, warmup_seconds=1, connections=8, profile_seconds=2, stack_reps=3, stack_budget_s=0.01,
             cpu_reps=3, flood_tokens=1_000, quick=True)

# Runs that complete fewer requests than this per connection are estimated
# through Little's law (connections / mean latency).
SHORT_RUN_REQUESTS_PER_CONNECTION = 20


# --------------------------------------------------------------------------- statistics


def summary(values) -> dict | None:
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "q1": q1, "q3": q3,
            "n": len(values)}


def paired_ratios(num: list, den: list) -> list[float]:
    """Per-run ratios of two series measured side by side (None and zero skipped)."""
    return [n / d for n, d in zip(num, den) if n is not None and d]


def median(values) -> float | None:
    s = summary(values)
    return s["median"] if s else None


def without_local_paths(text: str) -> str:
    """Figures and reports are committed: no path of the machine that produced them."""
    repo = str(Path(__file__).resolve().parent.parent)
    text = text.replace(repo + "/", "").replace(repo, ".")
    return re.sub(r"(?<![\w.])/(?:root|home|tmp|work|usr|opt|var)/[^\s`'\"\\)]*", "<path>", text)


# ---------------------------------------------------------------------------
# Calling an ASGI application directly, in process.


async def asgi_receive():
    """The ASGI receive callable of a request without a body."""
    return {"type": "http.request", "body": b"", "more_body": False}


class StatusSink:
    """The ASGI send callable; remembers the last status."""

    __slots__ = ("status",)

    def __init__(self) -> None:
        self.status = None

    async def __call__(self, message) -> None:
        if message["type"] == "http.response.start":
            self.status = message["status"]
