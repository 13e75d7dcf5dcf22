"""The introspection exchange through httpx.

The native engine speaks to the central service on asyncio's (or uvloop's)
own transports. Two situations are better served by httpx: an event loop
that is not asyncio's (trio through anyio), where those transports do not
exist, and a proxy configured in the environment for the introspection URL,
which httpx honours the way users expect. Both are rare and neither is on the
fast path, so this stays plain Python on pooled httpx clients.

An httpx client's connections belong to the event loop that opened them, so
each loop gets a client of its own, closed when that loop shuts down its
asynchronous generators (asyncio.run, uvicorn, anyio, trio all do): a client
never serves a second loop and no socket outlives its loop.
"""

from __future__ import annotations

import weakref
from collections.abc import Sequence
from typing import Any, AsyncIterator, Callable

import anyio
import httpx
import sniffio

ANSWER_LIMIT = 64 * 1024


class _Flight:
    """One exchange in the air for a token, and what it ended with."""

    def __init__(self) -> None:
        self.finished = anyio.Event()
        self.answer: Any = None
        self.error: BaseException | None = None
        self.abandoned = False  # the exchange's own caller was cancelled: a waiter runs it again


def _event_loop_identity() -> object:
    """What tells event loops apart: a flight's event and a client belong to one."""
    if sniffio.current_async_library() == "trio":
        import trio

        return trio.lowlevel.current_trio_token()
    import asyncio

    return asyncio.get_running_loop()


class Fallback:
    def __init__(
        self,
        url: str,
        client_id: str,
        client_secret: str,
        *,
        timeout: float,
        max_connections: int,
        verify: Any,
        loads: Callable[[bytes], Any],
        error: type[Exception],
    ) -> None:
        self._url = url
        self._headers = {
            "X-Client-Id": client_id,
            "X-Client-Secret": client_secret,
            "Accept-Encoding": "identity",
        }
        self._timeout = timeout
        self._max_connections = max_connections
        self._verify = verify
        self._loads = loads
        self._error = error
        # One client per event loop, looked up by the loop (weakly: a loop
        # that is gone takes its entry with it), beside the generator that
        # closes it with the loop.
        self._clients: weakref.WeakKeyDictionary[object, tuple[httpx.AsyncClient, Any]] = weakref.WeakKeyDictionary()
        self._flights: dict[tuple[int, bytes], _Flight] = {}

    async def _pooled_client(self) -> httpx.AsyncClient:
        loop = _event_loop_identity()
        entry = self._clients.get(loop)
        if entry is not None:
            return entry[0]
        # The pool bounds the connections (a request beyond it waits for one
        # until the deadline); trust_env picks up the proxy settings.
        client = httpx.AsyncClient(
            verify=self._verify,
            timeout=self._timeout,
            trust_env=True,
            follow_redirects=False,
            limits=httpx.Limits(max_connections=self._max_connections),
        )
        # Started here, the generator is registered with the loop's shut-down
        # of asynchronous generators, which closes the client. It is kept
        # beside the client: dropped, it would be finalised (and the client
        # closed) at once.
        lifetime = self._closed_with_the_loop(weakref.ref(loop), client)
        self._clients[loop] = (client, lifetime)
        await lifetime.__anext__()
        return client

    async def _closed_with_the_loop(self, loop: weakref.ref, client: httpx.AsyncClient) -> AsyncIterator[None]:
        try:
            yield
        finally:
            target = loop()
            if target is not None and self._clients.get(target, (None,))[0] is client:
                del self._clients[target]
            await client.aclose()

    async def answered(self, answer: Any) -> Any:
        return answer

    def _failure(self, reason: str, message: str, status: int | None = None) -> Exception:
        """An IntrospectionError that says why, as the native path's do."""
        error = self._error(message)
        error.reason = reason
        error.status = status
        error.retry_after = 1
        return error

    async def introspect(
        self,
        token: str,
        key: bytes,
        remember: Callable[[bytes, Any, int], None],
        headers: Sequence[tuple[str, str]] | None = None,
    ) -> Any:
        # Single-flight: a token already in the air is waited for. The caller
        # that runs the exchange cannot hand it over to a task of its own
        # here (trio has none to spare), so if it is cancelled, one of the
        # waiters runs the exchange again rather than sharing the cancellation.
        place = (id(_event_loop_identity()), key)
        while True:
            flight = self._flights.get(place)
            if flight is None:
                break
            await flight.finished.wait()
            if not flight.abandoned:
                if flight.error is not None:
                    error = flight.error
                    raise self._failure(error.reason, str(error), error.status) from error.__cause__
                return flight.answer
        flight = self._flights[place] = _Flight()
        try:
            flight.answer = await self._introspect_once(token, key, remember, headers)
        except self._error as exc:
            flight.error = exc
            raise
        except BaseException:
            flight.abandoned = True
            raise
        finally:
            del self._flights[place]
            flight.finished.set()
        return flight.answer

    async def _introspect_once(
        self,
        token: str,
        key: bytes,
        remember: Callable[[bytes, Any, int], None],
        headers: Sequence[tuple[str, str]] | None,
    ) -> Any:
        error = self._error
        try:
            with anyio.fail_after(self._timeout):
                body = await self._exchange(token, headers)
        except TimeoutError:
            raise self._failure(
                "timeout", f"the central service did not answer within the deadline of {self._timeout} s"
            ) from None
        except error:
            raise
        except httpx.ConnectError as exc:
            raise self._failure("unreachable", f"the central service could not be reached: {exc!r}") from exc
        except Exception as exc:
            raise self._failure("closed", f"the exchange with the central service failed: {exc!r}") from exc
        try:
            answer = self._loads(body)
        except error:
            raise
        except ValueError as exc:
            raise self._failure("malformed", "the answer of the central service is not JSON") from exc
        except Exception as exc:
            raise self._failure("malformed", "the answer of the central service could not be read") from exc
        remember(key, answer, len(body))
        return answer

    async def _exchange(self, token: str, extra: Sequence[tuple[str, str]] | None) -> bytes:
        headers = {**dict(extra or ()), **self._headers, "Authorization": "Bearer " + token}
        request = (await self._pooled_client()).stream("POST", self._url, headers=headers)
        async with request as response:
            status = response.status_code
            if 300 <= status < 400:
                raise self._failure(
                    "redirect", f"the central service answered with a redirect (HTTP {status}), which is not followed",
                    status,
                )
            if status in (401, 403):
                raise self._failure(
                    "credentials_refused", f"the central service refused the client credentials (HTTP {status})", status
                )
            if not 200 <= status < 300:
                reason = "server_error" if status >= 500 else "status"
                raise self._failure(reason, f"the central service answered HTTP {status}", status)
            body = bytearray()
            async for chunk in response.aiter_raw():
                body += chunk
                if len(body) > ANSWER_LIMIT:
                    raise self._failure("malformed", "the answer is larger than 64 KiB", status)
        return bytes(body)

    async def aclose(self, pending: Any = None) -> None:
        """Closes the client of the running loop; the clients of other loops
        close with their loops."""
        if pending is not None:
            await pending
        entry = self._clients.pop(_event_loop_identity(), None)
        if entry is not None:
            client, lifetime = entry
            await client.aclose()
            await lifetime.aclose()
