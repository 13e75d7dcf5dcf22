#!/usr/bin/env python3
"""What the request guard costs a service: the one-command benchmark.

Serves the same FastAPI service in four configurations (bench/bench_service.py):
(a) bare, (b) a no-op ``@app.middleware("http")``, (c) the pure-Python guard of
bench/pure_guard.py, (d) the SDK's guard, plus a control (e), the no-op
middleware that also reads ``request.url.path``, and loads each on four paths:

  public    GET /health                                  (public path)
  no_token  GET /orders                                  (401)
  browser   GET /orders with "Accept: text/html,..."     (redirect to the login page)
  token     GET /orders with "Authorization: Bearer ..." (introspected at the fake central service)

Two measurements, both interleaved and repeated many times:

  same-time   all four servers loaded together on one path, the servers pinned to
              one core and the load generators plus the peer to the other; the
              servers share their core, so CPU-speed drift hits them alike and the
              ratio of their throughputs is the ratio of their costs per request.
  one-by-one  each server alone, cells in shuffled order, for absolute figures.

Then py-spy profiles, the application stack alone in process
(bench/asgi_bench.py: CPU per request, no server), the micro-benchmarks of the
guard coroutine (bench/micro.py), and the report docs/benchmarks.md with the
plot docs/benchmarks.png.

The run is bounded (about 8 minutes by default, 1-2 minutes with --quick),
loads 127.0.0.1 only, and stops by itself, ending only the processes it started.
"""

from __future__ import annotations

import argparse
import collections
import datetime
import http.client
import importlib.metadata
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))

from bench_service import CONFIGS, UVICORN_SETTINGS  # noqa: E402

BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"


@dataclass(frozen=True)
class BenchPath:
    name: str
    label: str
    url_path: str
    headers: dict


PATHS = [
    BenchPath("public", "public (/health)", "/health", {}),
    BenchPath("no_token", "guarded, no token (401)", "/orders", {}),
    BenchPath("browser", "browser, no token (redirect)", "/orders?page=2", {"Accept": BROWSER_ACCEPT}),
    BenchPath("token", "guarded, valid token (introspected)", "/orders", {"Authorization": "Bearer bench-token"}),
]

# What each configuration must answer on each path: checked before any load,
# so that a broken configuration can never pass for a fast one.
EXPECTED_STATUS = {
    "a": {"public": 200, "no_token": 200, "browser": 200, "token": 200},
    "b": {"public": 200, "no_token": 200, "browser": 200, "token": 200},
    "c": {"public": 200, "no_token": 401, "browser": 307, "token": 200},
    "d": {"public": 200, "no_token": 401, "browser": 307, "token": 200},
    "e": {"public": 200, "no_token": 200, "browser": 200, "token": 200},
}

TARGETS = [
    # (path, numerator, denominator, floor)
    ("public", "d", "b", 0.97),
    ("token", "d", "c", 10.0),
]
MICRO_TARGET = 0.8

# Runs that complete fewer requests than this per connection are estimated
# through Little's law (see Loader._steady_state).
SHORT_RUN_REQUESTS_PER_CONNECTION = 20


@dataclass(frozen=True)
class Plan:
    same_time_reps: int
    same_time_seconds: int
    one_by_one_reps: int
    one_by_one_seconds: int
    warmup_seconds: int
    connections: int
    profile_seconds: int
    micro_args: tuple


FULL = Plan(10, 4, 3, 2, 2, 8, 8, ())
QUICK = Plan(3, 3, 2, 1, 1, 8, 3, ("--quick",))


# --------------------------------------------------------------------------- processes


class Children:
    """The processes this run started; only these are ever signalled, by pid."""

    def __init__(self) -> None:
        self.procs: list[subprocess.Popen] = []

    def spawn(self, argv, **kwargs) -> subprocess.Popen:
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc: subprocess.Popen) -> None:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)

    def stop_all(self) -> None:
        for proc in reversed(self.procs):
            self.stop(proc)


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


class Pinning:
    """Servers on one core, load generators and the peer on another."""

    def __init__(self, enabled: bool) -> None:
        cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        self.taskset = shutil.which("taskset")
        self.enabled = bool(enabled and self.taskset and len(cores) >= 2)
        self.server_core = cores[0] if self.enabled else None
        self.load_core = cores[1] if self.enabled else None

    def server(self) -> list[str]:
        return [self.taskset, "-c", str(self.server_core)] if self.enabled else []

    def load(self) -> list[str]:
        return [self.taskset, "-c", str(self.load_core)] if self.enabled else []

    def describe(self) -> str:
        if not self.enabled:
            return "no pinning (taskset or a second core unavailable)"
        return (
            f"servers and micro-benchmarks pinned to core {self.server_core}; "
            f"load generators, the peer and the profiler to core {self.load_core} (taskset)"
        )


def ensure_wrk() -> tuple[str | None, str]:
    """Find wrk, installing Debian's package if needed; None means: use the fallback."""
    found = shutil.which("wrk")
    if found:
        return found, "wrk (already installed)"
    apt = shutil.which("apt-get")
    prefix: list[str] | None = None
    if apt and os.geteuid() == 0:
        prefix = []
    elif apt and shutil.which("sudo"):
        prefix = ["sudo", "-n"]
    if prefix is not None:
        print("wrk not found: installing Debian's package (apt-get update, apt-get install -y wrk)", flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            subprocess.run(prefix + [apt, "update"], env=env, timeout=600, check=False)
            subprocess.run(prefix + [apt, "install", "-y", "wrk"], env=env, timeout=600, check=False)
        except (OSError, subprocess.TimeoutExpired) as exc:
            print("apt-get failed:", exc, flush=True)
        found = shutil.which("wrk")
        if found:
            return found, "wrk (installed by this run with apt-get)"
    print("wrk unavailable: falling back to bench/loadgen.py (asyncio, far slower than wrk)", flush=True)
    return None, "bench/loadgen.py (fallback: wrk could not be installed)"


def _wait_for_port(log_path: Path, proc: subprocess.Popen, timeout: float) -> int:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        match = re.search(r"^PORT (\d+)$", log_path.read_text(errors="replace"), re.M)
        if match:
            return int(match.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f"{log_path.name}: no port announced\n" + log_path.read_text(errors="replace")[-3000:])


def probe(port: int, url_path: str, headers: dict, timeout: float = 10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", url_path, headers=headers)
        res = conn.getresponse()
        return res.status, res.getheader("location"), res.read()
    finally:
        conn.close()


def _wait_ready(port: int, proc: subprocess.Popen, log_path: Path, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            if probe(port, "/health", {}, timeout=2)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{log_path.name}: server not ready\n" + log_path.read_text(errors="replace")[-3000:])


def _cpu_ticks(pid: int) -> int:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return 0


def quiesce(pids: list[int], timeout: float = 20.0) -> float:
    """Wait until the servers stop using CPU; returns the seconds waited.

    When a load generator stops, the requests it had in flight are still being
    served (a pure-Python guard may hold a second of introspection work); the
    next run must not inherit that work.
    """
    start = time.monotonic()
    if not Path("/proc/self/stat").exists():
        time.sleep(0.5)
        return 0.5
    quiet = 0
    last = {pid: _cpu_ticks(pid) for pid in pids}
    while time.monotonic() - start < timeout and quiet < 2:
        time.sleep(0.05)
        now = {pid: _cpu_ticks(pid) for pid in pids}
        quiet = quiet + 1 if all(now[p] - last[p] <= 1 for p in pids) else 0
        last = now
    return time.monotonic() - start


# --------------------------------------------------------------------------- load


class Loader:
    def __init__(self, wrk: str | None, pinning: Pinning, children: Children, connections: int):
        self.wrk = wrk
        self.pinning = pinning
        self.children = children
        self.connections = connections

    def describe(self) -> str:
        return (
            f"{self.connections} keep-alive connections per server, 1 load thread, "
            "closed loop (each connection sends its next request when the answer is in)"
        )

    def start(self, port: int, path: BenchPath, seconds: int) -> subprocess.Popen:
        url = f"http://127.0.0.1:{port}{path.url_path}"
        if self.wrk:
            argv = [self.wrk, "-t1", f"-c{self.connections}", f"-d{seconds}s", "--timeout", "10s"]
        else:
            argv = [sys.executable, str(BENCH_DIR / "loadgen.py"), "-c", str(self.connections), "-d", str(seconds)]
        for name, value in path.headers.items():
            argv += ["-H", f"{name}: {value}"]
        argv.append(url)
        return self.children.spawn(
            self.pinning.load() + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )

    def finish(self, proc: subprocess.Popen, seconds: int) -> dict:
        out, _ = proc.communicate(timeout=seconds + 60)
        if proc.returncode != 0:
            raise RuntimeError(f"load generator failed ({proc.returncode}):\n{out}")
        if not self.wrk:
            data = json.loads(out.strip().splitlines()[-1])
            data["rps"] = data["requests"] / data["seconds"]
            data["estimator"] = "count"
            if data.get("latency_sum") and data["requests"]:
                data["latency_s"] = data["latency_sum"] / data["requests"]
            return self._steady_state(data)
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        total = re.search(r"(\d+) requests in", out)
        if not rps or not total:
            raise RuntimeError("cannot read wrk's output:\n" + out)
        non = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        latency = re.search(r"Latency\s+([\d.]+)(us|ms|s|m)\b", out)
        data = {
            "rps": float(rps.group(1)),
            "requests": int(total.group(1)),
            "non_2xx_3xx": int(non.group(1)) if non else 0,
            "errors": sum(int(g) for g in sock.groups()) if sock else 0,
            "estimator": "count",
        }
        if latency:
            scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[latency.group(2)]
            data["latency_s"] = float(latency.group(1)) * scale
        return self._steady_state(data)

    def _steady_state(self, data: dict) -> dict:
        """Throughput from Little's law when a run completed too few requests.

        A closed-loop run counts only the requests completed inside its window:
        up to one in-flight request per connection is lost at each end, which
        matters when a run completes only a few requests per connection (the
        pure-Python guard on the introspected path). With every connection
        always busy, throughput = connections / mean latency holds without that
        bias, so such runs are estimated that way (and marked).
        """
        if data["requests"] == 0:
            data["rps"] = None  # nothing completed in the window: no estimate at all
            data["estimator"] = "none"
        elif data["requests"] < SHORT_RUN_REQUESTS_PER_CONNECTION * self.connections and data.get("latency_s"):
            data["count_rps"] = data["rps"]
            data["rps"] = self.connections / data["latency_s"]
            data["estimator"] = "little"
        return data

    def run_together(self, targets: list[tuple[str, int]], path: BenchPath, seconds: int) -> dict[str, dict]:
        procs = [(config, self.start(port, path, seconds)) for config, port in targets]
        return {config: self.finish(proc, seconds) for config, proc in procs}


# --------------------------------------------------------------------------- statistics


def summary(values: list) -> dict | None:
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "q1": q1, "q3": q3, "n": len(values)}


def paired_ratios(series: dict, num: str, den: str) -> list[float]:
    return [n / d for n, d in zip(series[num], series[den]) if n is not None and d]


# --------------------------------------------------------------------------- profile

# (configuration, path) pairs profiled under load, in this order.
PROFILES = [("d", "token"), ("c", "token"), ("d", "public"), ("b", "public")]


def _short_file(path: str) -> str:
    for marker in ("site-packages/", "/lib/python3."):
        if marker in path:
            tail = path.split(marker, 1)[1]
            return tail.split("/", 1)[1] if marker.startswith("/lib") and "/" in tail else tail
    if path.startswith(str(REPO) + "/"):
        return os.path.relpath(path, REPO)
    return os.path.basename(path)


_FRAME = re.compile(r"^(?P<func>.*?) \((?P<file>[^()]*?)(?::\d+)?\)$")


def _frame_key(frame: str) -> str:
    match = _FRAME.match(frame.strip())
    if not match:
        return frame.strip()
    func = match.group("func")
    where = _short_file(match.group("file"))
    if func.startswith("0x"):
        # An unnamed native frame (stripped library): only the library is known.
        func = "[native code]"
        where = re.sub(r"\.cpython-\d+.*\.so$", ".so", where)
    return f"{func} ({where})"


def _in(keys, *parts) -> bool:
    return any(any(part in k for part in parts) for k in keys)


PROFILE_BUCKETS = [
    # (label, predicate on the sample's frame keys, root first); a sample counts
    # for the first row whose predicate holds.
    ("garbage collector (wherever it ran)",
     lambda keys: _in(keys, "gc_collect_main", "gc_collect_with_callback")),
    ("creating the httpx.AsyncClient (SSL context, transport)",
     lambda keys: _in(keys, "AsyncClient.__init__ (httpx/", "create_ssl_context", "load_verify_locations")),
    ("the introspection POST (httpx, httpcore: connect, send, read)",
     lambda keys: _in(keys, "AsyncClient.post (httpx/", "AsyncClient.request (httpx/", "AsyncClient.send (httpx/")),
    ("closing the client (__aexit__, aclose)",
     lambda keys: _in(keys, "AsyncClient.__aexit__ (httpx/", "AsyncClient.aclose (httpx/")),
    ("routing, endpoint and response (FastAPI, Starlette routing)",
     lambda keys: _in(keys, "(fastapi/routing.py)", "(starlette/routing.py)")),
    ("building request.url (Starlette URL, urllib.parse)",
     lambda keys: _in(keys, "url (starlette/requests.py)", "URL.__init__ (starlette/datastructures.py)",
                      "URL.path (starlette/datastructures.py)", "URL.components (starlette/datastructures.py)")),
    ("the guard's answers (JSONResponse, RedirectResponse, quote)",
     lambda keys: _in(keys, "(starlette/responses.py)", "quote (urllib/parse.py)")),
    ("pure-Python guard's own frames",
     lambda keys: _in(keys, "pure_guard.py")),
    ("BaseHTTPMiddleware machinery (task group, memory streams, cancel scopes)",
     lambda keys: _in(keys, "starlette/middleware/base.py", "anyio/")),
    ("HTTP server (uvicorn, h11)",
     lambda keys: _in(keys, "(uvicorn/", "(h11/")),
    ("event loop and everything else (incl. native code called straight from the loop)",
     lambda keys: True),
]


def summarise_profile(raw_text: str, top: int = 14) -> dict:
    samples = 0
    buckets = collections.Counter()
    inclusive = collections.Counter()
    leaf = collections.Counter()
    for line in raw_text.splitlines():
        stack, _, count = line.rpartition(" ")
        if not stack or not count.isdigit():
            continue
        n = int(count)
        keys = [_frame_key(f) for f in stack.split(";") if f and not f.startswith(("process ", "thread "))]
        if not keys:
            continue
        samples += n
        for label, pred in PROFILE_BUCKETS:
            if pred(keys):
                buckets[label] += n
                break
        for key in set(keys):
            inclusive[key] += n
        leaf[keys[-1]] += n
    if not samples:
        return {"samples": 0}
    pct = lambda n: 100.0 * n / samples  # noqa: E731
    return {
        "samples": samples,
        "buckets": [(label, pct(buckets[label])) for label, _ in PROFILE_BUCKETS if buckets[label]],
        "inclusive": [(k, pct(n)) for k, n in inclusive.most_common() if pct(n) < 90][:top],
        "self": [(k, pct(n)) for k, n in leaf.most_common(top)],
    }


def profile_server(pid: int, port: int, path: BenchPath, seconds: int, loader: Loader, pinning: Pinning,
                   children: Children, workdir: Path) -> dict | None:
    py_spy = shutil.which("py-spy") or str(Path(sys.executable).parent / "py-spy")
    if not Path(py_spy).exists():
        return {"error": "py-spy is not installed (pip install py-spy)"}
    out = workdir / f"profile-{pid}.txt"
    load = loader.start(port, path, seconds + 2)
    time.sleep(0.5)
    result = None
    for extra in (["--native"], []):
        argv = pinning.load() + [py_spy, "record", "--pid", str(pid), "--duration", str(seconds),
                                 "--rate", "250", "--format", "raw", "--full-filenames",
                                 "--output", str(out)] + extra
        proc = children.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        log, _ = proc.communicate(timeout=seconds + 60)
        if proc.returncode == 0 and out.exists() and out.stat().st_size:
            result = summarise_profile(out.read_text(errors="replace"))
            result["native_frames"] = bool(extra)
            break
        result = {"error": "py-spy failed: " + log.strip()[-500:]}
    loader.finish(load, seconds + 2)
    return result


# --------------------------------------------------------------------------- environment


def versions() -> dict:
    found = {}
    for dist in ("halvo-auth-sdk", "fastapi", "starlette", "uvicorn", "h11", "httpx", "httpcore", "anyio", "py-spy"):
        try:
            found[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            found[dist] = "not installed"
    return found


def machine() -> dict:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        kib = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
        mem = f"{kib / 1024 / 1024:.0f} GiB"
    except (OSError, AttributeError):
        pass
    distro = platform.system()
    try:
        distro = re.search(r'^PRETTY_NAME="?([^"\n]*)', Path("/etc/os-release").read_text(), re.M).group(1)
    except (OSError, AttributeError):
        pass
    hypervisor = ""
    try:
        if " hypervisor" in Path("/proc/cpuinfo").read_text():
            hypervisor = "virtual machine"
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory": mem,
        "os": f"{distro}, Linux {platform.release()}",
        "python": f"CPython {platform.python_version()}",
        "virtual": hypervisor,
    }


def wrk_version(wrk: str | None) -> str:
    if not wrk:
        return ""
    out = subprocess.run([wrk, "--version"], capture_output=True, text=True).stdout
    return out.splitlines()[0].split(" Copyright")[0] if out else "wrk"


def command_line(argv: list[str]) -> str:
    exe = sys.executable
    try:
        rel = os.path.relpath(exe, REPO)
        exe = rel if not rel.startswith("..") else "python"
    except ValueError:
        exe = "python"
    return " ".join([exe, "bench/run_bench.py", *argv])


# --------------------------------------------------------------------------- main run


def run(args) -> int:
    plan = QUICK if args.quick else FULL
    configs = list(args.configs)
    started = time.monotonic()
    started_at = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    children = Children()
    pinning = Pinning(not args.no_pin)
    wrk, loadgen_note = ensure_wrk()
    loader = Loader(wrk, pinning, children, plan.connections)
    workdir = Path(tempfile.mkdtemp(prefix="halvo-bench-"))
    results: dict = {
        "configs": configs,
        "paths": [p.name for p in PATHS],
        "plan": plan.__dict__ | {"micro_args": list(plan.micro_args)},
        "same_time": {p.name: {c: [] for c in configs} for p in PATHS},
        "one_by_one": {p.name: {c: [] for c in configs} for p in PATHS},
        "anomalies": [],
        "short_run_threshold": SHORT_RUN_REQUESTS_PER_CONNECTION,
    }
    try:
        # The central service, on the load generator's core: it stands for another machine.
        peer_log = workdir / "peer.log"
        with open(peer_log, "w") as log:
            peer = children.spawn(pinning.load() + [sys.executable, str(REPO / "testing" / "fake_central.py"), "--behaviour", "central"],
                                  stdout=log, stderr=subprocess.STDOUT)
        peer_port = _wait_for_port(peer_log, peer, 30)
        env = dict(os.environ)
        env.update({
            "AUTH_INTROSPECT_URL": f"http://127.0.0.1:{peer_port}/introspect",
            "AUTH_LOGIN_URL": f"http://127.0.0.1:{peer_port}/login",
            "HALVO_CLIENT_ID": "bench-client",
            "HALVO_CLIENT_SECRET": "bench-client-secret",
            "AUTH_REGISTER_URL": f"http://127.0.0.1:{peer_port}/register",
            "SERVICE_NAME": "bench-service",
            "SERVICE_BASE_URL": "http://127.0.0.1",
            "HALVO_SERVICE_SECRET": "bench-service-secret",
            "PYTHONUNBUFFERED": "1",
            # FastAPI's deprecation notice for on_event would only clutter the logs.
            "PYTHONWARNINGS": "ignore::DeprecationWarning",
        })

        servers = {}
        for config in configs:
            log_path = workdir / f"server-{config}.log"
            with open(log_path, "w") as log:
                proc = children.spawn(pinning.server() + [sys.executable, str(BENCH_DIR / "bench_service.py"), config],
                                      stdout=log, stderr=subprocess.STDOUT, env=env, cwd=str(REPO))
            servers[config] = (proc, log_path)
        ports = {}
        for config, (proc, log_path) in servers.items():
            ports[config] = _wait_for_port(log_path, proc, 60)
            _wait_ready(ports[config], proc, log_path)
        print("servers up:", ", ".join(f"({c}) :{p}" for c, p in ports.items()), "peer :", peer_port, flush=True)

        outcomes = {}
        for config in configs:
            for path in PATHS:
                status, location, body = probe(ports[config], path.url_path, path.headers)
                outcomes[(config, path.name)] = status
                if status != EXPECTED_STATUS[config][path.name]:
                    raise RuntimeError(
                        f"configuration ({config}) answered {status} on {path.name}, expected "
                        f"{EXPECTED_STATUS[config][path.name]}: {body[:200]!r} location={location!r}"
                    )
        results["outcomes"] = {f"{c}/{p}": s for (c, p), s in outcomes.items()}

        pids = [servers[c][0].pid for c in configs]
        print(f"warm-up: {plan.warmup_seconds}s per path, all servers together", flush=True)
        for path in PATHS:
            quiesce(pids)
            loader.run_together([(c, ports[c]) for c in configs], path, plan.warmup_seconds)

        total = plan.same_time_reps * len(PATHS)
        print(f"same-time runs: {total} x {plan.same_time_seconds}s", flush=True)
        for rep in range(plan.same_time_reps):
            order = PATHS[rep % len(PATHS):] + PATHS[:rep % len(PATHS)]
            for path in order:
                starts = configs[rep % len(configs):] + configs[:rep % len(configs)]
                quiesce(pids)
                got = loader.run_together([(c, ports[c]) for c in starts], path, plan.same_time_seconds)
                for config, data in got.items():
                    results["same_time"][path.name][config].append(data["rps"])
                    _note_estimator(results, "same_time", config, path, data)
                    _note_anomalies(results, "same-time", config, path, data)
            print(f"  round {rep + 1}/{plan.same_time_reps}: "
                  + "  ".join(f"{p.name} " + " ".join(f"{results['same_time'][p.name][c][-1] or 0:.0f}" for c in configs)
                              for p in PATHS), flush=True)

        cells = [(c, p) for c in configs for p in PATHS]
        rng = random.Random(20240607)
        print(f"one-by-one runs: {plan.one_by_one_reps * len(cells)} x {plan.one_by_one_seconds}s", flush=True)
        for rep in range(plan.one_by_one_reps):
            rng.shuffle(cells)
            for config, path in cells:
                quiesce(pids)
                data = loader.run_together([(config, ports[config])], path, plan.one_by_one_seconds)[config]
                results["one_by_one"][path.name][config].append(data["rps"])
                _note_estimator(results, "one_by_one", config, path, data)
                _note_anomalies(results, "one-by-one", config, path, data)
            print(f"  round {rep + 1}/{plan.one_by_one_reps} done", flush=True)

        if not args.no_profile:
            results["profiles"] = {}
            for config, path_name in PROFILES:
                if config not in configs:
                    continue
                path = next(p for p in PATHS if p.name == path_name)
                print(f"profiling ({config}) on {path_name} for {plan.profile_seconds}s", flush=True)
                quiesce(pids)
                results["profiles"][f"{config}/{path_name}"] = profile_server(
                    servers[config][0].pid, ports[config], path, plan.profile_seconds, loader, pinning,
                    children, workdir)

        for config in configs:
            children.stop(servers[config][0])
        results["registration_log"] = _registration_lines(servers["d"][1]) if "d" in servers else []

        print("application stack in process", flush=True)
        stack_json = workdir / "stack.json"
        proc = children.spawn(pinning.server() + [sys.executable, "-W", "ignore::DeprecationWarning",
                                                   str(BENCH_DIR / "asgi_bench.py"), "--json", str(stack_json),
                                                   "--configs", "".join(configs), *plan.micro_args],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        out, _ = proc.communicate(timeout=900)
        print(out, flush=True)
        if proc.returncode != 0:
            raise RuntimeError("in-process stack benchmark failed")
        results["stack"] = json.loads(stack_json.read_text())

        if not args.no_micro:
            print("micro-benchmarks", flush=True)
            micro_json = workdir / "micro.json"
            proc = children.spawn(pinning.server() + [sys.executable, "-W", "ignore::DeprecationWarning",
                                                       str(BENCH_DIR / "micro.py"),
                                                       "--json", str(micro_json), *plan.micro_args,
                                                       "--impls", "native,python" if "d" in configs else "python"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            out, _ = proc.communicate(timeout=900)
            print(out, flush=True)
            if proc.returncode != 0:
                raise RuntimeError("micro-benchmarks failed")
            results["micro"] = json.loads(micro_json.read_text())
    finally:
        children.stop_all()

    results["meta"] = {
        "started_at": started_at.strftime("%Y-%m-%d %H:%M UTC"),
        "duration_s": time.monotonic() - started,
        "load_before": load_before,
        "load_after": os.getloadavg(),
        "command": command_line(args.argv),
        "machine": machine(),
        "versions": versions(),
        "loadgen": loadgen_note,
        "wrk_version": wrk_version(wrk),
        "pinning": pinning.describe(),
        "loader": loader.describe(),
        "uvicorn": UVICORN_SETTINGS,
    }
    raw = Path(tempfile.gettempdir()) / "halvo-bench-last-run.json"
    raw.write_text(json.dumps(results, indent=1))
    print(f"raw figures: {raw}", flush=True)
    write_report(results, args.out_dir)
    print(f"report written to {args.out_dir}/ ({results['meta']['duration_s']:.0f}s)", flush=True)
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


def write_report(results: dict, out_dir_arg: str) -> None:
    out_dir = (REPO / out_dir_arg) if not os.path.isabs(out_dir_arg) else Path(out_dir_arg)
    out_dir.mkdir(parents=True, exist_ok=True)
    import report

    report.write(results, out_dir / "benchmarks.md", out_dir / "benchmarks.png")


def _note_anomalies(results: dict, phase: str, config: str, path: BenchPath, data: dict) -> None:
    if data.get("rps") is None:
        results["anomalies"].append(f"{phase} ({config}) {path.name}: no request completed within the run")
    expected_errors = EXPECTED_STATUS[config][path.name] >= 400
    bad = data.get("errors", 0) + (0 if expected_errors else data.get("non_2xx_3xx", 0))
    if bad:
        results["anomalies"].append(f"{phase} ({config}) {path.name}: {bad} failed requests of {data.get('requests')}")


def _note_estimator(results: dict, phase: str, config: str, path: BenchPath, data: dict) -> None:
    if data.get("estimator") == "little":
        results.setdefault("little", {}).setdefault(phase, {}).setdefault(f"{path.name}/{config}", []).append(
            (data.get("count_rps"), data["rps"]))


STARTUP_MARKERS = ("🔥", "📌", "✅", "📡", "❌")


def _registration_lines(log_path: Path) -> list[str]:
    lines = [l for l in log_path.read_text(errors="replace").splitlines() if l.startswith(STARTUP_MARKERS)]
    return lines[:10]


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 1-2 minute smoke run (fewer, shorter repetitions)")
    parser.add_argument("--configs", default="abcde", help="configurations to serve (default: abcde)")
    parser.add_argument("--out-dir", default="docs", help="where the report and plot go (default: docs)")
    parser.add_argument("--no-pin", action="store_true", help="do not pin servers and load to separate cores")
    parser.add_argument("--no-profile", action="store_true", help="skip the py-spy profile")
    parser.add_argument("--no-micro", action="store_true", help="skip the micro-benchmarks")
    parser.add_argument("--from-json", metavar="FILE", help="only rewrite the report from a run's raw figures")
    args = parser.parse_args(argv)
    if args.from_json:
        write_report(json.loads(Path(args.from_json).read_text()), args.out_dir)
        return 0
    args.argv = argv
    unknown = set(args.configs) - set(CONFIGS)
    if unknown:
        parser.error(f"unknown configurations: {''.join(sorted(unknown))}")
    if "d" in args.configs:
        try:
            import halvo_auth_sdk.middleware  # noqa: F401
        except ImportError as exc:
            parser.error(f"the SDK is not installed in this interpreter ({exc}); run `make install` first")
    signal.signal(signal.SIGTERM, _raise_exit)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
