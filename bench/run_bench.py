#!/usr/bin/env python3
"""What the request guards cost a service: the one-command benchmark runner.

Serves the same FastAPI service in every configuration of definitions.CONFIGS
under uvicorn (one worker each), on each server stack of definitions.STACKS
(asyncio + h11, uvloop + httptools), with the fake central service in a
process of its own. For each path, all the servers of a stack are loaded at
the same time, pinned to one core with the load generators and the central
service on the other: sharing the core, each server gets an equal share of
it, so within one run the ratio of two servers' throughputs is the inverse
ratio of their CPU cost per request, and drift of the machine hits them
alike. Rounds rotate the path and start order.

Then, in process: the application stack of each configuration
(asgi_bench.py), the ASGI guards alone and the floods (guard_cpu.py), the
guard coroutines (micro.py), when present, the introspection engine
(engine_bench.py), and the open and cached paths under a central service
that never answers (degraded.py). Everything goes into one JSON file;
report.py turns it into docs/benchmarks.md and the plot.

The run is bounded (about 10 minutes, 3 with --quick), loads 127.0.0.1 only,
and stops by itself, ending only the processes it started.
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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))

from children import Children  # noqa: E402
from definitions import (  # noqa: E402
    CONFIGS,
    FULL,
    PATH_BY_NAME,
    QUICK,
    SERVED_PATHS,
    SHORT_RUN_REQUESTS_PER_CONNECTION,
    STACKS,
    UVICORN_SETTINGS,
    BenchPath,
    without_local_paths,
)

# (stack, configuration, path) profiled under load, in this order.
PROFILES = [("asyncio", "sdk", "introspected"), ("asyncio", "mw", "introspected"),
            ("asyncio", "py_asgi_httpx", "introspected")]


# --------------------------------------------------------------------------- processes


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
            f"load generators, the fake central service and the profiler to core {self.load_core} (taskset)"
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
            if path.unique_token:
                argv += ["-s", str(BENCH_DIR / "unique_token.lua")]
        else:
            argv = [sys.executable, str(BENCH_DIR / "loadgen.py"), "-c", str(self.connections), "-d", str(seconds)]
            if path.unique_token:
                argv.append("--unique-token")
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
        """Load every server at once on ``path``; the figures of each."""
        procs = [(config, self.start(port, path, seconds)) for config, port in targets]
        return {config: self.finish(proc, seconds) for config, proc in procs}


# --------------------------------------------------------------------------- profile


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
    ("the native middleware's and engine's own code (innermost frame)",
     lambda keys: _in(keys[-1:], "halvo_auth_sdk/asgi.", "halvo_auth_sdk/_introspect.")),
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
    ("pure-Python guards' own frames",
     lambda keys: _in(keys, "pure_guard.py", "asgi_guard.py")),
    ("BaseHTTPMiddleware machinery (task group, memory streams, cancel scopes)",
     lambda keys: _in(keys, "starlette/middleware/base.py", "anyio/")),
    ("HTTP server (uvicorn, h11, httptools)",
     lambda keys: _in(keys, "(uvicorn/", "(h11/", "httptools")),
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
    for dist in ("halvo-auth-sdk", "fastapi", "starlette", "uvicorn", "h11", "httptools", "uvloop", "httpx", "httpcore",
                 "anyio", "sniffio", "aiohttp", "py-spy"):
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


def probe(port: int, path: BenchPath, timeout: float = 10.0):
    headers = dict(path.headers)
    if path.unique_token:
        headers["Authorization"] = f"Bearer probe-{time.monotonic_ns()}"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path.url_path, headers=headers)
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
            if probe(port, PATH_BY_NAME["public"], timeout=2)[0] == 200:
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


def quiesce(pids: list[int], timeout: float = 30.0) -> float:
    """Wait until the servers stop using CPU; returns the seconds waited.

    When a load generator stops, the requests it had in flight are still being
    served (a slow guard may hold a second of introspection work); the next
    run must not inherit that work.
    """
    start = time.monotonic()
    quiet = 0
    last = {pid: _cpu_ticks(pid) for pid in pids}
    while time.monotonic() - start < timeout and quiet < 2:
        time.sleep(0.05)
        now = {pid: _cpu_ticks(pid) for pid in pids}
        quiet = quiet + 1 if all(now[p] - last[p] <= 1 for p in pids) else 0
        last = now
    return time.monotonic() - start


def machine_ticks() -> tuple[int, int]:
    """Busy and total CPU ticks of the whole machine since boot."""
    values = [int(v) for v in Path("/proc/stat").read_text().splitlines()[0].split()[1:9]]
    return sum(values) - values[3] - values[4], sum(values)


def own_ticks(children: Children) -> float:
    """CPU ticks used by this run: itself, its finished children, its live ones."""
    t = os.times()
    hz = os.sysconf("SC_CLK_TCK")
    live = sum(_cpu_ticks(p.pid) for p in children.procs if p.returncode is None)
    return (t.user + t.system + t.children_user + t.children_system) * hz + live


class LoadWatch:
    """How much of the machine other work used while this run measured."""

    def __init__(self, children: Children) -> None:
        self.children = children
        self.start = (machine_ticks(), own_ticks(children))

    def result(self) -> dict:
        (busy0, total0), own0 = self.start
        (busy1, total1), own1 = machine_ticks(), own_ticks(self.children)
        cores = os.cpu_count() or 1
        span = max(1, total1 - total0) / cores  # ticks of one core over the span
        return {"busy_cores": (busy1 - busy0) / span, "own_cores": (own1 - own0) / span,
                "other_cores": max(0.0, (busy1 - busy0) - (own1 - own0)) / span, "cores": cores}


def serve_stack(stack, configs, env, plan, loader, pinning, children, workdir, results, args) -> None:
    servers = {}
    for config in configs:
        log_path = workdir / f"server-{stack.name}-{config}.log"
        with open(log_path, "w") as log:
            proc = children.spawn(pinning.server() + [sys.executable, str(BENCH_DIR / "bench_service.py"), config,
                                                      "--stack", stack.name],
                                  stdout=log, stderr=subprocess.STDOUT, env=env, cwd=str(REPO))
        servers[config] = (proc, log_path)
    ports = {}
    try:
        for config, (proc, log_path) in servers.items():
            ports[config] = _wait_for_port(log_path, proc, 60)
            _wait_ready(ports[config], proc, log_path)
        print(f"[{stack.name}] servers up: " + ", ".join(f"{c} :{p}" for c, p in ports.items()), flush=True)

        for config in configs:
            for name in SERVED_PATHS:
                status, location, body = probe(ports[config], PATH_BY_NAME[name])
                expected = CONFIGS[config].expected[name]
                if status != expected:
                    raise RuntimeError(f"[{stack.name}] {config} answered {status} on {name}, expected {expected}: "
                                       f"{body[:200]!r} location={location!r}")

        paths = [PATH_BY_NAME[n] for n in SERVED_PATHS]
        pids = [servers[c][0].pid for c in configs]
        series = {p.name: {c: [] for c in configs} for p in paths}
        for path in paths:
            quiesce(pids)
            loader.run_together([(c, ports[c]) for c in configs], path, plan.warmup_seconds)
        print(f"[{stack.name}] same-time runs: {plan.reps * len(paths)} x {plan.seconds}s", flush=True)
        watch = LoadWatch(children)
        for rep in range(plan.reps):
            order = paths[rep % len(paths):] + paths[:rep % len(paths)]
            for path in order:
                starts = configs[rep % len(configs):] + configs[:rep % len(configs)]
                if quiesce(pids) >= 30.0:
                    results["anomalies"].append(f"[{stack.name}] {path.name}, round {rep + 1}: the servers were "
                                                "still busy with the previous run's requests after 30 s")
                got = loader.run_together([(c, ports[c]) for c in starts], path, plan.seconds)
                for config, data in got.items():
                    series[path.name][config].append(data["rps"])
                    _note(results, stack.name, config, path, data)
            results["load_during"].append(os.getloadavg()[0])
            print(f"  round {rep + 1}/{plan.reps}: " + "  ".join(
                f"{p.name} " + "/".join(f"{series[p.name][c][-1] or 0:.0f}" for c in configs) for p in paths),
                flush=True)
        results["served"][stack.name] = series
        results["machine_use"][stack.name] = watch.result()

        if not args.no_profile:
            for stack_name, config, path_name in PROFILES:
                if stack_name != stack.name or config not in configs:
                    continue
                print(f"[{stack.name}] profiling {config} on {path_name} for {plan.profile_seconds}s", flush=True)
                quiesce(pids)
                results["profiles"][f"{stack.name}/{config}/{path_name}"] = profile_server(
                    servers[config][0].pid, ports[config], PATH_BY_NAME[path_name], plan.profile_seconds, loader,
                    pinning, children, workdir)
    finally:
        for proc, _ in servers.values():
            children.stop(proc)
    if "mw" in servers and not results.get("registration_log"):
        results["registration_log"] = _registration_lines(servers["mw"][1])


def run_script(children, pinning, argv, env, timeout, label) -> dict | None:
    """Run one of the in-process benchmarks; its JSON figures, or None when it failed."""
    out_json = Path(tempfile.mkstemp(prefix="halvo-bench-", suffix=".json")[1])
    proc = children.spawn(pinning.server() + [sys.executable, "-W", "ignore::DeprecationWarning", *argv,
                                              "--json", str(out_json)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=str(REPO))
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        children.stop(proc)
        out = "(stopped: took longer than %d s)" % timeout
    print(out, flush=True)
    try:
        if proc.returncode == 0 and out_json.stat().st_size:
            return json.loads(out_json.read_text())
        print(f"{label} failed (exit {proc.returncode})", flush=True)
        return {"error": f"exit {proc.returncode}: " + out.strip()[-800:]}
    finally:
        out_json.unlink(missing_ok=True)


def run(args) -> int:
    plan = QUICK if args.quick else FULL
    started = time.monotonic()
    started_at = datetime.datetime.now(datetime.timezone.utc)
    children = Children()
    pinning = Pinning(not args.no_pin)
    wrk, loadgen_note = ensure_wrk()
    loader = Loader(wrk, pinning, children, plan.connections)
    workdir = Path(tempfile.mkdtemp(prefix="halvo-bench-"))
    stacks = [STACKS[s] for s in args.stacks.split(",") if STACKS[s].available()]
    wanted = set(args.configs.split(",")) if args.configs else set(CONFIGS)
    results: dict = {
        "plan": plan.__dict__,
        "served": {},
        "served_configs": {},
        "skipped": sorted(c for c in wanted if not CONFIGS[c].available()),
        "skipped_stacks": [s for s in args.stacks.split(",") if not STACKS[s].available()],
        "anomalies": [],
        "little": {},
        "profiles": {},
        "load_during": [],
        "machine_use": {},
        "short_run_threshold": SHORT_RUN_REQUESTS_PER_CONNECTION,
    }
    load_before = os.getloadavg()
    try:
        # The central service, on the load generators' core: it stands for another machine.
        central_log = workdir / "central.log"
        uvloop = ["--uvloop"] if STACKS["uvloop"].available() else []
        with open(central_log, "w") as log:
            central = children.spawn(pinning.load() + [sys.executable, str(REPO / "testing" / "fake_central.py"),
                                                       "--behaviour", "central", *uvloop],
                                     stdout=log, stderr=subprocess.STDOUT)
        central_port = _wait_for_port(central_log, central, 30)
        base = f"http://127.0.0.1:{central_port}"
        env = dict(os.environ)
        env.update({
            "AUTH_INTROSPECT_URL": base + "/introspect",
            "AUTH_LOGIN_URL": base + "/login",
            "HALVO_CLIENT_ID": "bench-client",
            "HALVO_CLIENT_SECRET": "bench-client-secret",
            "AUTH_REGISTER_URL": base + "/register",
            "SERVICE_NAME": "bench-service",
            "SERVICE_BASE_URL": "http://127.0.0.1",
            "HALVO_SERVICE_SECRET": "bench-service-secret",
            "PYTHONUNBUFFERED": "1",
            # FastAPI's deprecation notice for on_event would only clutter the logs.
            "PYTHONWARNINGS": "ignore::DeprecationWarning",
        })
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            env.pop(name, None)

        for stack in stacks:
            configs = [c for c in stack.configs if c in wanted and CONFIGS[c].available()]
            results["served_configs"][stack.name] = configs
            serve_stack(stack, configs, env, plan, loader, pinning, children, workdir, results, args)

        if not args.no_in_process:
            asyncio_configs = [c for c in STACKS["asyncio"].configs if c in wanted and CONFIGS[c].available()]
            print("application stack in process", flush=True)
            results["stack"] = run_script(children, pinning, [str(BENCH_DIR / "asgi_bench.py"), "--configs",
                                                              ",".join(asyncio_configs), "--reps", str(plan.stack_reps),
                                                              "--budget", str(plan.stack_budget_s)],
                                          env, 900, "application stack")
            print("ASGI guards in process", flush=True)
            quick = ["--quick"] if plan.quick else []
            results["guard_cpu"] = run_script(children, pinning, [str(BENCH_DIR / "guard_cpu.py"), *quick,
                                                                  "--flood-tokens", str(plan.flood_tokens)],
                                              env, 900, "guard CPU")
            print("guard coroutines", flush=True)
            results["micro"] = run_script(children, pinning, [str(BENCH_DIR / "micro.py"), *quick,
                                                              "--impls", "native,python"], env, 900, "micro")
            engine = BENCH_DIR / "engine_bench.py"
            if engine.exists():
                print("introspection engine", flush=True)
                results["engine"] = run_script(children, pinning, [str(engine), *quick], env, 600, "engine")
            print("a central service that never answers", flush=True)
            results["degraded"] = run_script(children, pinning, [str(BENCH_DIR / "degraded.py"), *quick], env, 600,
                                             "degraded")
    finally:
        children.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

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
        "quick": plan.quick,
    }
    out_json = Path(args.json) if args.json else REPO / args.out_dir / "benchmarks.json"
    out_json.parent.mkdir(parents=True, exist_ok=True)
    out_json.write_text(without_local_paths(json.dumps(results, indent=1)) + "\n")
    print(f"figures written to {os.path.relpath(out_json, REPO)} ({results['meta']['duration_s']:.0f}s)", flush=True)
    if not args.no_report:
        import report

        report.write_from(out_json, REPO / args.out_dir)
        print(f"report written to {args.out_dir}/", flush=True)
    return 0


def _note(results: dict, stack: str, config: str, path: BenchPath, data: dict) -> None:
    if data.get("rps") is None:
        results["anomalies"].append(f"[{stack}] {config} {path.name}: no request completed within a run")
    expected_errors = CONFIGS[config].expected[path.name] >= 400
    bad = data.get("errors", 0) + (0 if expected_errors else data.get("non_2xx_3xx", 0))
    if bad:
        results["anomalies"].append(f"[{stack}] {config} {path.name}: {bad} failed requests of {data.get('requests')}")
    if data.get("estimator") == "little":
        results["little"].setdefault(f"{stack}/{path.name}/{config}", []).append((data.get("count_rps"), data["rps"]))


STARTUP_MARKERS = ("🔥", "📌", "✅", "📡", "❌")


def _registration_lines(log_path: Path) -> list[str]:
    lines = [l for l in log_path.read_text(errors="replace").splitlines() if l.startswith(STARTUP_MARKERS)]
    return lines[:10]




def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a 2-minute smoke run (fewer, shorter repetitions)")
    parser.add_argument("--configs", help="comma-separated configurations to serve (default: all available)")
    parser.add_argument("--stacks", default="asyncio,uvloop", help="comma-separated server stacks")
    parser.add_argument("--out-dir", default="docs", help="where the figures, report and plot go (default: docs)")
    parser.add_argument("--json", help="write the figures here instead of OUT_DIR/benchmarks.json")
    parser.add_argument("--no-pin", action="store_true", help="do not pin servers and load to separate cores")
    parser.add_argument("--no-profile", action="store_true", help="skip the py-spy profiles")
    parser.add_argument("--no-in-process", action="store_true", help="skip the in-process benchmarks")
    parser.add_argument("--no-report", action="store_true", help="only write the figures")
    args = parser.parse_args(argv)
    args.argv = argv
    unknown = set((args.configs or "").split(",")) - set(CONFIGS) - {""}
    if unknown:
        parser.error(f"unknown configurations: {', '.join(sorted(unknown))}")
    unknown = set(args.stacks.split(",")) - set(STACKS)
    if unknown:
        parser.error(f"unknown stacks: {', '.join(sorted(unknown))}")
    try:
        import halvo_auth_sdk.middleware  # noqa: F401
    except ImportError as exc:
        parser.error(f"the SDK is not installed in this interpreter ({exc}); run `make install` first")
    signal.signal(signal.SIGTERM, _raise_exit)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
