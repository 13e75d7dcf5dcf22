"""The benchmarked service, in its four configurations, and the way it is served.

  a  the bare FastAPI application
  b  the same with a no-op ``@app.middleware("http")`` that only awaits call_next
  c  the same with the pure-Python guard of ``pure_guard``
  d  the same with the SDK's guard, ``halvo_auth_sdk.middleware.add_central_auth``
  e  control: the no-op middleware of (b) that also reads ``request.url.path``,
     the first thing any guard does; it separates what reading the URL costs
     (Starlette builds the URL object on first use) from what the guard adds

The routes are declared before any middleware or router is installed, so the
SDK's internal router (appended after them) costs the benchmarked routes
nothing. Every configuration is served the same way: uvicorn, one worker,
127.0.0.1, asyncio loop, h11 protocol, no access log.

Run it as a program to serve one configuration: it binds a free port itself
and prints "PORT <n>" before serving, so no port can be raced for.
"""

from __future__ import annotations

import argparse
import socket
import sys

from fastapi import FastAPI, Request

CONFIGS = {
    "a": "bare app",
    "b": "no-op middleware",
    "c": "pure-Python guard",
    "d": "SDK guard",
    "e": "no-op + request.url.path",
}

# Settings shared by every configuration; the harness prints them in the report.
UVICORN_SETTINGS = {
    "workers": 1,
    "loop": "asyncio",
    "http": "h11",
    "access_log": False,
    "log_level": "warning",
    "lifespan": "on",
}


def build_app(config: str) -> FastAPI:
    app = FastAPI()

    @app.get("/health")
    async def health():
        return {"status": "ok"}

    @app.get("/orders")
    async def orders(request: Request):
        return {"user": getattr(request.state, "user", None)}

    if config == "a":
        pass
    elif config == "b":

        @app.middleware("http")
        async def passthrough(request: Request, call_next):
            return await call_next(request)

    elif config == "c":
        from pure_guard import add_python_auth

        add_python_auth(app)
    elif config == "e":

        @app.middleware("http")
        async def reads_path(request: Request, call_next):
            request.url.path
            return await call_next(request)

    elif config == "d":
        from halvo_auth_sdk.middleware import add_central_auth

        add_central_auth(app)
    else:
        raise ValueError(f"unknown configuration {config!r}")
    return app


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


def make_server(app: FastAPI):
    import uvicorn

    settings = dict(UVICORN_SETTINGS)
    settings.pop("workers")  # one process: the server runs in this one
    return uvicorn.Server(uvicorn.Config(app, **settings))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="serve one benchmark configuration")
    parser.add_argument("config", choices=sorted(CONFIGS))
    args = parser.parse_args(argv)
    app = build_app(args.config)
    sock = bind_loopback()
    print("PORT", sock.getsockname()[1], flush=True)
    make_server(app).run(sockets=[sock])
    return 0


if __name__ == "__main__":
    sys.exit(main())
