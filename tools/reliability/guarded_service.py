"""A guarded FastAPI service for the end-to-end reliability checks.

Run as a process of its own, so that its memory can be watched from outside
and so that nothing a test did earlier in the test process (substitutes,
caches) reaches it:

    python tools/reliability/guarded_service.py --port-file PATH
        [--second-introspect-url URL]

The guard's settings come from the environment as usual
(AUTH_INTROSPECT_URL, AUTH_LOGIN_URL, HALVO_CLIENT_ID, HALVO_CLIENT_SECRET,
HALVO_SERVICE_SECRET, AUTH_REGISTER_URL, ...). The service listens on a free
127.0.0.1 port and writes the port number to PATH once it serves.

Routes:
- GET /health (public): {"ok": true}; with ?stats=1 it collects garbage first
  and adds the interpreter's allocated blocks and the process's RSS.
- every other path and method: echoes the path and what the guard left on
  request.state ("user", "roles", or their absence).
- /__halvo__/routes: the internal routes endpoint.

With --second-introspect-url, paths under /second/ are served by a second
guarded application whose introspection URL is that one (for a central
service that refuses connections, next to a working one).
"""


import argparse
import contextlib
import gc
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def build(introspect_url: str | None = None):
    from fastapi import FastAPI, Request

    from halvo_auth_sdk.middleware import add_central_auth

    if introspect_url is not None:
        os.environ["AUTH_INTROSPECT_URL"] = introspect_url
    app = FastAPI()

    @app.get("/health")
    async def health(stats: int = 0):
        if not stats:
            return {"ok": True}
        gc.collect()
        return {"ok": True, "blocks": sys.getallocatedblocks(), "rss_kib": rss_kib()}

    # Installed before the catch-all route so that the internal endpoint is
    # matched first.
    add_central_auth(app)

    @app.api_route("/{path:path}", methods=METHODS)
    async def echo(path: str, request: Request):
        state = request.state
        return {
            "reached": True,
            "path": request.url.path,
            "has_user": hasattr(state, "user"),
            "user": getattr(state, "user", None),
            "roles": getattr(state, "roles", None),
        }

    return app


def main() -> None:
    import uvicorn

    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--second-introspect-url")
    args = parser.parse_args()

    main_app = build()
    if args.second_introspect_url:
        second_app = build(args.second_introspect_url)

        async def app(scope, receive, send):
            if scope["type"] == "http" and scope["path"].startswith("/second/"):
                await second_app(scope, receive, send)
            else:
                await main_app(scope, receive, send)

    else:
        app = main_app

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on", backlog=1024)
    server = uvicorn.Server(config)

    original_startup = server.startup

    async def startup(sockets=None):
        await original_startup(sockets=sockets)
        with open(args.port_file + ".tmp", "w") as port_file:
            port_file.write(str(sock.getsockname()[1]))
        os.replace(args.port_file + ".tmp", args.port_file)

    server.startup = startup
    server.run(sockets=[sock])


# --------------------------------------------------------------------------
# The launcher, for the tests.


@dataclass
class Service:
    process: subprocess.Popen
    port: int
    stdout: Path
    stderr: Path
    final_output: str = ""  # standard output and error, once stopped
    final_errors: str = ""

    @property
    def pid(self) -> int:
        return self.process.pid

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def rss_kib(self) -> int:
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def errors(self) -> str:
        return self.stderr.read_text(errors="replace")


@contextlib.contextmanager
def launch_script(script: str, arguments: list[str], env: dict[str, str], timeout: float = 30.0):
    """Runs ``script`` with this interpreter, ``--port-file PATH`` and ``arguments``.

    The process gets ``env`` on top of PATH and the sanitizer settings of this
    process. Yields a Service once the script has written its port; stops it
    (SIGTERM, then SIGKILL) when the block ends.
    """
    with tempfile.TemporaryDirectory(prefix="reliability-") as work:
        work_dir = Path(work)
        port_file = work_dir / "port"
        command = [sys.executable, script, "--port-file", str(port_file), *arguments]
        environment = {key: os.environ[key] for key in ("PATH", "LD_PRELOAD", "PYTHONMALLOC") if key in os.environ}
        environment.update({k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "LSAN_", "UBSAN_"))})
        environment.update(env)
        stdout, stderr = work_dir / "stdout", work_dir / "stderr"
        with open(stdout, "wb") as out, open(stderr, "wb") as err:
            process = subprocess.Popen(command, env=environment, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + timeout
            while not port_file.exists():
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{script} did not start:\n" + stderr.read_text(errors="replace"))
                time.sleep(0.05)
            service = Service(process, int(port_file.read_text()), stdout, stderr)
            yield service
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
            if "service" in locals():
                service.final_output = stdout.read_text(errors="replace")
                service.final_errors = stderr.read_text(errors="replace")


def launch(env: dict[str, str], second_introspect_url: str | None = None):
    """The guarded service, with ``env`` as its settings."""
    arguments = ["--second-introspect-url", second_introspect_url] if second_introspect_url else []
    return launch_script(__file__, arguments, env)


if __name__ == "__main__":
    main()
