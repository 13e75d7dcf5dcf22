"""The benchmarked service in each configuration (see definitions.CONFIGS),
and the way it is served.

The routes are declared before any middleware or router is installed, so the
SDK's internal router (appended after them) costs the benchmarked routes
nothing. Every configuration is served the same way: uvicorn, one worker,
127.0.0.1, no access log, on the event loop and HTTP parser of the stack.

Run it as a program to serve one configuration: it binds a free port itself
and prints "PORT <n>" before serving, so no port can be raced for.
"""


import argparse
import importlib.machinery
import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from definitions import CONFIGS, STACKS, UVICORN_SETTINGS  # noqa: E402


class _HideModule:
    """An import finder that makes one top-level module look uninstalled.

    It searches the module path as a failing import would (every entry but
    the ones that hold the module) and then fails, so each attempt costs what
    it costs when the distribution is not installed at all.
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self.entries = [entry for entry in sys.path
                        if importlib.machinery.PathFinder.find_spec(name, [entry]) is None]

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        importlib.machinery.PathFinder.find_spec(fullname, self.entries)
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)


def hide_module(name: str) -> None:
    sys.modules.pop(name, None)
    sys.meta_path.insert(0, _HideModule(name))


def build_app(config: str):
    if config not in CONFIGS:
        raise ValueError(f"unknown configuration {config!r}")
    if config == "sdk_no_sniffio":
        hide_module("sniffio")

    from fastapi import FastAPI, Request

    app = FastAPI()

    @app.get("/health")
    async def health():
        return {"status": "ok"}

    @app.get("/orders")
    async def orders(request: Request):
        return {"user": getattr(request.state, "user", None)}

    if config == "noop_http":

        @app.middleware("http")
        async def passthrough(request: Request, call_next):
            return await call_next(request)

    elif config == "noop_asgi":
        app.add_middleware(PassThrough)
    elif config in ("py_literal", "py_shared"):
        from pure_guard import add_python_auth

        add_python_auth(app, shared_trust_store=config == "py_shared")
    elif config in ("sdk", "sdk_no_sniffio"):
        from halvo_auth_sdk.middleware import add_central_auth

        add_central_auth(app)
    elif config in ("mw", "mw_cache", "mw_metrics", "mw_cache_metrics"):
        from halvo_auth_sdk.asgi import CentralAuthMiddleware

        registry = None
        if config.endswith("_metrics"):
            from prometheus_client import CollectorRegistry

            registry = CollectorRegistry()
        app.add_middleware(CentralAuthMiddleware, cache_ttl=60.0 if CONFIGS[config].cache else 0.0, registry=registry)
    elif config.startswith("py_asgi_"):
        from asgi_guard import PythonASGIGuard

        client = "aiohttp" if "aiohttp" in config else "httpx"
        app.add_middleware(PythonASGIGuard, client=client, cache_ttl=60.0 if config.endswith("_cache") else 0.0)
    return app


class PassThrough:
    """The cheapest pure-ASGI middleware: what any ASGI guard pays at least."""

    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send):
        await self.app(scope, receive, send)


def bind_loopback(port: int = 0) -> socket.socket:
    # The protocol must be named: asyncio enables TCP_NODELAY on accepted
    # connections only when the socket says IPPROTO_TCP, and without it every
    # response whose body is sent apart from its headers waits ~40 ms for a
    # delayed ACK (Nagle's algorithm).
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(2048)
    return sock


def make_server(app, stack: str):
    import uvicorn

    settings = dict(UVICORN_SETTINGS)
    settings.pop("workers")  # one process: the server runs in this one
    settings.update(loop=STACKS[stack].loop, http=STACKS[stack].http)
    return uvicorn.Server(uvicorn.Config(app, **settings))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="serve one benchmark configuration")
    parser.add_argument("config", choices=sorted(CONFIGS))
    parser.add_argument("--stack", choices=sorted(STACKS), default="asyncio")
    args = parser.parse_args(argv)
    app = build_app(args.config)
    sock = bind_loopback()
    print("PORT", sock.getsockname()[1], flush=True)
    make_server(app, args.stack).run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
