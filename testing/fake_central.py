"""A configurable stand-in for the central authentication service, on 127.0.0.1.

The tests, the benchmarks and the reliability checks all talk to this one
server: the scriptable server shipped in ``halvo_auth_sdk.testing`` (so that
the package's users test against the same one), with the misbehaviours the
project's own checks need. It is a small HTTP/1.1 server on asyncio that

* answers each request as configured: any status, headers and body, after a
  delay (cut short by ``release()``), with a connection reset in the middle
  of the answer, with bytes that are not HTTP, by closing without a word, or
  never (``Answer(never=True)``);
  an answer may also be a callable that builds it from the request, so one
  server can behave differently per path or per token (``central_service``,
  ``by_token``);
* records what it receives (method, target, headers as sent, body), in memory
  or as JSON lines in a log file;
* counts requests, connections opened, connections open now and the most
  connections open at once, so a test or a benchmark can see whether a guard
  reuses its connections and how many it holds;
* can go down (``down()``: connections refused) and come back on the same
  port (``up()``).

Keep-alive is honoured, as a real central service would.

In process (tests)::

    with FakeCentral(Answer.json({"active": True})) as central:
        ... central.url("/introspect") ... central.requests ... central.stats()

As a process of its own (benchmarks, reliability checks), so that a busy
caller cannot slow its answers::

    python testing/fake_central.py --behaviour tokens --port-file PORT [--log LOG]

It prints "PORT <n>" and "CONTROL <m>" once it listens (and writes n to the
port file). Port m serves its counters as JSON (GET, any path) and starts
them again on a POST (``remote_stats``); a port of its own, so that asking
never shows in the counters.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json as jsonlib
import os
import signal
import sys
import threading
import time
from typing import Callable

from halvo_auth_sdk.testing._server import (  # re-exported for the tests and benchmarks
    HEAD_LIMIT,
    LOOPBACK,
    Answer,
    AnswerSource,
    Received,
    ScriptedCentral,
    unused_url,
)

# The tests, benchmarks and reliability checks call the scripted server by
# this name; the package's own ``FakeCentral`` is the users' friendlier one.
FakeCentral = ScriptedCentral

# ``by_token``'s timing: SLOW is well inside a guard's 3-second introspection
# deadline, TOO_LATE is far enough past it that a busy machine, whose event
# loop runs the time-out late, still cannot see the answer arrive first.
# GIVE answers the clients that give up after a fraction of a second: long
# after they have left, even when their own loop runs their time-out late,
# and still inside the deadline.
SLOW = 0.6
GIVE = 2.0
TOO_LATE = 5.0


def read_log(path) -> list[Received]:
    """The requests a fake central process logged (``--log``), in order."""
    with open(path, encoding="utf-8") as log:
        return [Received.from_json(line) for line in log if line.strip()]


# --------------------------------------------------------------------------
# Ready-made behaviours.

LOGIN_PAGE = b"<!doctype html><title>login</title>"


def central_service(session: dict | None = None) -> Callable[[Received], Answer]:
    """A well-behaved central service: registrations (POST under /register)
    are accepted, every other POST is an introspection answered with
    ``session`` (an active one by default), every GET gets the login page."""
    introspection = Answer.json(session if session is not None else {"active": True, "user": "bench", "roles": []})
    registered = Answer.text("registered")
    login = Answer(body=LOGIN_PAGE, content_type="text/html")

    def behave(received: Received) -> Answer:
        if received.method != "POST":
            return login
        return registered if received.path.startswith("/register") else introspection

    return behave


def identity(n: int) -> dict:
    """The user ``by_token`` reports for the tokens numbered ``n``."""
    return {"id": n, "name": f"user-{n}"}


def by_token(received: Received) -> Answer:
    """A central service that misbehaves on request. Registrations (any path
    starting with /register) get 200; every other request is an introspection
    answered according to its bearer token, "<kind>-<n>":

        user, cookie, second  200, active, the identity of user n
        slow                  the same after SLOW seconds
        give                  the same after GIVE seconds
        fivehundred           HTTP 500 with an active session of user n
        late                  the same as user after TOO_LATE seconds
        reset                 part of the answer, then a connection reset
        garbage               bytes that are not HTTP
        silent                closes without answering
        badjson               a body that is not JSON
        array                 a JSON array
        inactive              "active": false
        stringtrue            "active": "true"
        (anything else)       404
    """
    if received.path.startswith("/register"):
        return Answer.text("registered")
    token = (received.header("authorization") or "").removeprefix("Bearer ")
    kind, _, number = token.partition("-")
    n = int(number) if number.isdigit() else 0
    active = {"active": True, "user": identity(n), "roles": [f"role-{n}"]}
    if kind in ("user", "cookie", "second"):
        return Answer.json(active)
    if kind == "slow":
        return Answer.json(active, delay=SLOW)
    if kind == "give":
        return Answer.json(active, delay=GIVE)
    if kind == "fivehundred":
        return Answer.json(active, status=500)
    if kind == "late":
        return Answer.json(active, delay=TOO_LATE)
    if kind == "reset":
        return Answer(body=b'{"active": true, "user": ' + b" " * 200, reset=True)
    if kind == "garbage":
        return Answer(raw=b"\x00\xffTHIS IS NOT HTTP\r\n\r\n\x16\x03\x01")
    if kind == "silent":
        return Answer(silent=True)
    if kind == "badjson":
        return Answer(body=b'{"active": true, "user": ')
    if kind == "array":
        return Answer.json([{"active": True}])
    if kind == "inactive":
        return Answer.json({"active": False, "user": identity(n)})
    if kind == "stringtrue":
        return Answer.json({"active": "true", "user": identity(n)})
    return Answer.json({"error": "unknown token"}, status=404)


BEHAVIOURS: dict[str, Callable[[], AnswerSource]] = {
    "neutral": lambda: Answer.json({}),
    "stuck": lambda: Answer(never=True),
    "central": central_service,
    "tokens": lambda: by_token,
}


class TokenCentral:
    """A central service whose user is the token: every token is active until
    it is revoked (added to ``revoked``) or starts with "inactive-". Counts
    the introspections per token. With ``lifetime`` (seconds) each session
    carries an ``exp`` that far ahead; without, none.

    Serve it with ``FakeCentral(TokenCentral(), record=False)``."""

    def __init__(self, lifetime: float | None = None) -> None:
        self.lifetime = lifetime
        self.counts: dict[str, int] = {}
        self.revoked: set[str] = set()
        self.lock = threading.Lock()

    def __call__(self, received: Received) -> Answer:
        token = (received.header("authorization") or "").removeprefix("Bearer ")
        with self.lock:
            self.counts[token] = self.counts.get(token, 0) + 1
            if token in self.revoked or token.startswith("inactive-"):
                return Answer.json({"active": False})
        session = {"active": True, "user": token, "roles": ["user"]}
        if self.lifetime is not None:
            session["exp"] = int(time.time() + self.lifetime)
        return Answer.json(session)

    def asked(self, token: str) -> int:
        with self.lock:
            return self.counts.get(token, 0)

    def reset(self) -> None:
        with self.lock:
            self.counts.clear()


def remote_stats(control_port: int, *, reset: bool = False, timeout: float = 10.0) -> dict:
    """The counters of a fake central service in another process, asked at its
    control port (and, with ``reset``, started again)."""
    import http.client

    connection = http.client.HTTPConnection(LOOPBACK, control_port, timeout=timeout)
    try:
        connection.request("POST" if reset else "GET", "/", headers={"Connection": "close"})
        return jsonlib.loads(connection.getresponse().read())
    finally:
        connection.close()


# --------------------------------------------------------------------------
# As a process of its own.


async def _serve_until_stopped(central: FakeCentral, port: int, port_file: str | None) -> None:
    server = await central.serve(port)
    control = await central.serve_control()
    print("PORT", central.port, flush=True)
    print("CONTROL", central.control_port, flush=True)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(central.port))
        os.replace(port_file + ".tmp", port_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server, control:
        await stop.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--behaviour", choices=sorted(BEHAVIOURS), default="central")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the port here (atomically) once serving")
    parser.add_argument("--log", help="append each request received here as a JSON line")
    parser.add_argument("--uvloop", action="store_true", help="serve on uvloop's event loop")
    args = parser.parse_args(argv)

    with contextlib.ExitStack() as stack:
        log = stack.enter_context(open(args.log, "a", buffering=1, encoding="utf-8")) if args.log else None
        central = FakeCentral(BEHAVIOURS[args.behaviour](), record=False, log=log)
        if args.uvloop:
            import uvloop

            uvloop.run(_serve_until_stopped(central, args.port, args.port_file))
        else:
            asyncio.run(_serve_until_stopped(central, args.port, args.port_file))
    return 0


if __name__ == "__main__":
    sys.exit(main())
