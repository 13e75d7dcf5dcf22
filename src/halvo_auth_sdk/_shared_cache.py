"""The shared tier of the introspection cache, on Redis, and revocations.

``CentralAuthMiddleware(shared_cache="redis://...")`` puts Redis between each
process's own cache and the central service: a token missing from the
process cache is looked up in Redis before the central service is asked, and
an active answer is written there for the other processes. Revocations
(``POST /__halvo__/revoke``) delete the tokens' entries and are published on
a channel that every process listens to, so each drops its own entries.
This module, and ``redis`` with it, is imported only when that option is
given.

What Redis holds, and why it cannot be abused by whoever can reach it:

* Keys are HMAC-SHA256 digests of the token under a key derived from the
  client secret, the client id and the introspection URL. Redis and the
  channel never see a token, and two central services or two clients never
  share an entry. The process cache uses the same digest, which is how a
  published revocation finds the process's entries.
* Values carry the answer and the wall-clock time it may be used until,
  tagged with an HMAC under a second derived key and bound to their Redis
  key. Without the client secret nobody can make a token active, change an
  identity, move one token's answer to another or stretch its lifetime; an
  entry that fails the check is ignored and logged. The answer itself (user
  and roles) is readable by whoever can read Redis.
* Revocation messages and their acknowledgements are tagged the same way.

Redis failing never fails a request: every exchange has its own short
deadline, and an unreachable, slow or restarting Redis leaves the process
cache and the central service to answer. While this process is not
subscribed to the revocation channel it cannot hear revocations, so its own
entries then live at most ``UNSUBSCRIBED_LIFETIME`` seconds.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import time
from collections.abc import Coroutine, Iterable, Sequence
from typing import Any
from urllib.parse import urlsplit

from ._log_fields import fields
from ._shared_keys import Keys as _Keys
from ._shared_keys import cache_key as cache_key

try:
    import redis.asyncio as aioredis
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff
except ImportError as missing:  # pragma: no cover - depends on the installation
    raise ImportError(
        "CentralAuthMiddleware's shared_cache needs the redis client: pip install 'halvo_auth_sdk[redis]'"
    ) from missing

logger = logging.getLogger("halvo_auth_sdk")

# A lookup, and writing an answer the central service gave, must not cost a
# request much: past this the central service is asked instead (or the answer
# is not shared).
EXCHANGE_DEADLINE = 0.05
# Revoking and acknowledging a revocation.
REVOKE_DEADLINE = 1.0
# How long the revocation endpoint waits for every subscribed process to
# confirm that it dropped the tokens.
ACK_DEADLINE = 1.0
# The longest a process-cache entry lives while this process cannot hear
# revocations; again the full cache_ttl once the subscription is back.
UNSUBSCRIBED_LIFETIME = 5.0
# Subscribing, and the idle time after which the subscription is checked
# with a ping that must be answered within PING_DEADLINE.
SUBSCRIBE_DEADLINE = 2.0
PING_INTERVAL = 5.0
PING_DEADLINE = 2.0
# Reconnection back-off, doubled from the first to the last.
RETRY_FIRST = 0.1
RETRY_LAST = 5.0
# At most one WARNING per kind of trouble per this many seconds.
WARNING_INTERVAL = 30.0
# Connections to Redis per event loop; a lookup waits for one within its deadline.
MAX_CONNECTIONS = 32

# An answer is written only where no revocation of its token stands, in one
# step: an introspection that began before a revocation and ends after it
# must not put the revoked token back.
_STORE_UNLESS_REVOKED = """
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
"""


def _scheme_error(url: object) -> ValueError:
    return ValueError(f"CentralAuthMiddleware: shared_cache must be a redis:// or rediss:// URL, got {url!r}")


def shown_url(url: str) -> str:
    """The URL as the log may show it: a password written into it becomes ``***``."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    host = parts.netloc.rpartition("@")[2]
    return parts._replace(netloc="***@" + host).geturl()


class _Warnings:
    """One WARNING per kind of trouble per interval, with a count of the ones held back."""

    def __init__(self) -> None:
        self._last: dict[str, float] = {}
        self._held: dict[str, int] = {}

    def __call__(self, kind: str, message: str, *args: object) -> None:
        now = time.monotonic()
        last = self._last.get(kind)
        if last is not None and now - last < WARNING_INTERVAL:
            self._held[kind] = self._held.get(kind, 0) + 1
            return
        self._last[kind] = now
        held = self._held.pop(kind, 0)
        if held:
            message += " (%d more like it since the last one)"
            args += (held,)
        logger.warning(message, *args, extra=fields("shared_cache_failing", kind))


def _failure(error: BaseException) -> str:
    if isinstance(error, TimeoutError):
        return "no answer within the deadline"
    return f"{type(error).__name__}: {error}"


def _outcome_taken(task: asyncio.Task) -> None:
    if not task.cancelled():
        task.exception()


class _Confirmations:
    """The processes that confirmed one revocation, and how many are expected
    (unknown until the publication returns: confirmations may come first)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.count = 0
        self.expected: int | None = None
        self.complete = loop.create_future()

    def confirmed(self) -> None:
        self.count += 1
        self._check()

    def expect(self, receivers: int) -> None:
        self.expected = receivers
        self._check()

    def _check(self) -> None:
        if self.expected is not None and self.count >= self.expected and not self.complete.done():
            self.complete.set_result(None)


class _Link:
    """Redis as seen from one event loop: a connection pool, the subscription
    to the revocation channel, acknowledgements awaited, lookups in flight."""

    def __init__(self, shared: SharedCache, loop: asyncio.AbstractEventLoop) -> None:
        self.shared = shared
        self.loop = loop
        pool = aioredis.BlockingConnectionPool.from_url(
            shared.url,
            max_connections=MAX_CONNECTIONS,
            timeout=EXCHANGE_DEADLINE,
            socket_connect_timeout=SUBSCRIBE_DEADLINE,
            socket_timeout=REVOKE_DEADLINE,
            # Every exchange has its own deadline and a fallback: retries
            # would only spend it.
            retry=Retry(NoBackoff(), 0),
        )
        self.client = aioredis.Redis(connection_pool=pool)
        self.store = self.client.register_script(_STORE_UNLESS_REVOKED)
        # Where the other processes confirm a revocation published from here.
        self.reply_channel = shared.keys.namespace + "ack:" + os.urandom(12).hex()
        self.subscribed = False
        self.ready = asyncio.Event()  # set while subscribed
        self.closed = False
        self.flights: dict[bytes, asyncio.Task] = {}
        self.acks: dict[str, _Confirmations] = {}  # by revocation id
        self.tasks: set[asyncio.Task] = set()
        self.listener = loop.create_task(self._listen())
        self.closer: Any = None

    def spawn(self, work: Coroutine[Any, Any, None]) -> None:
        task: asyncio.Task[None] = self.loop.create_task(work)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    # ------------------------------------------------------------ subscription

    async def _listen(self) -> None:
        keys = self.shared.keys
        delay = RETRY_FIRST
        while True:
            pubsub = self.client.pubsub()
            try:
                async with asyncio.timeout(SUBSCRIBE_DEADLINE):
                    await pubsub.subscribe(keys.channel, self.reply_channel)
                    confirmed = 0
                    while confirmed < 2:
                        message = await pubsub.get_message(timeout=SUBSCRIBE_DEADLINE)
                        if message is not None and message["type"] == "subscribe":
                            confirmed += 1
                self._set_subscribed(True)
                delay = RETRY_FIRST
                heard = self.loop.time()
                pinged: float | None = None
                while True:
                    message = await pubsub.get_message(timeout=PING_INTERVAL)
                    now = self.loop.time()
                    if message is not None:
                        heard, pinged = now, None
                        if message["type"] == "message":
                            self._received(message["channel"], message["data"])
                    elif pinged is None and now - heard >= PING_INTERVAL:
                        await pubsub.ping()
                        pinged = now
                    elif pinged is not None and now - pinged >= PING_DEADLINE:
                        raise TimeoutError("Redis did not answer a ping")
            except asyncio.CancelledError:
                raise
            except Exception as error:  # noqa: BLE001 - any trouble: reconnect later
                self.shared.warn(
                    "subscription",
                    "shared cache %s: not subscribed to revocations (%s); process-cache entries live at most "
                    "%.0f s until the subscription is back",
                    shown_url(self.shared.url),
                    _failure(error),
                    UNSUBSCRIBED_LIFETIME,
                )
            finally:
                self._set_subscribed(False)
                try:
                    await pubsub.aclose()
                except Exception:  # noqa: BLE001 - the connection is gone already
                    pass
            await asyncio.sleep(delay)
            delay = min(delay * 2, RETRY_LAST)

    def _set_subscribed(self, subscribed: bool) -> None:
        if subscribed != self.subscribed:
            self.subscribed = subscribed
            self.shared._subscription_changed(subscribed)
        if not subscribed:
            self.ready.clear()
            return
        self.ready.set()
        logger.info("shared cache %s: subscribed to revocations", shown_url(self.shared.url),
                    extra=fields("shared_cache_subscribed"))

    def _received(self, channel: bytes, data: object) -> None:
        keys = self.shared.keys
        place = channel.decode("utf-8", "replace")
        payload = keys.open(place, data)
        try:
            message = json.loads(payload) if payload is not None else None
        except ValueError:
            message = None
        if place == keys.channel:
            if (
                not isinstance(message, dict)
                or not isinstance(message.get("keys"), list)
                or not isinstance(message.get("reply"), str)
                or not isinstance(message.get("id"), str)
            ):
                self.shared.warn("message", "shared cache: ignored a revocation message that fails its check")
                return
            try:
                dropped = [bytes.fromhex(k) for k in message["keys"]]
            except (TypeError, ValueError):
                self.shared.warn("message", "shared cache: ignored a revocation message that fails its check")
                return
            self.shared._drop(dropped)
            self.spawn(self._acknowledge(message["reply"], message["id"]))
        elif place == self.reply_channel:
            waiting = self.acks.get(message) if isinstance(message, str) else None
            if waiting is not None:
                waiting.confirmed()

    async def _acknowledge(self, reply: str, revocation: str) -> None:
        keys = self.shared.keys
        if not reply.startswith(keys.namespace + "ack:"):
            return
        try:
            async with asyncio.timeout(REVOKE_DEADLINE):
                await self.client.publish(reply, keys.seal(reply, json.dumps(revocation).encode()))
        except Exception as error:  # noqa: BLE001 - the revoking process counts what arrives
            self.shared.warn("ack", "shared cache: could not confirm a revocation (%s)", _failure(error))

    # ------------------------------------------------------------ life cycle

    async def _until_loop_closes(self) -> Any:
        # Registered with the loop's shut-down of asynchronous generators, so
        # that asyncio.run, asyncio.Runner and uvicorn close the link with
        # their loop even when no lifespan shut-down comes.
        try:
            yield
        finally:
            await self.aclose()

    async def aclose(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.shared._forget_link(self)
        pending = [self.listener, *self.tasks, *self.flights.values()]
        for task in pending:
            task.cancel()
        for waiting in self.acks.values():
            waiting.complete.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        self._set_subscribed(False)
        try:
            await self.client.aclose()
        except Exception:  # noqa: BLE001 - closing a pool whose server is gone
            pass


class SharedCache:
    """The Redis tier of one middleware's cache, over its introspection engine."""

    def __init__(
        self,
        url: str,
        *,
        introspect_url: str,
        client_id: str,
        client_secret: str,
        cache_ttl: float,
        timeout: float,
    ) -> None:
        if not isinstance(url, str):
            raise TypeError(f"CentralAuthMiddleware: shared_cache must be a str or None, got {url!r}")
        if urlsplit(url).scheme.lower() not in ("redis", "rediss"):
            raise _scheme_error(url)
        try:
            aioredis.ConnectionPool.from_url(url)  # the URL's own errors, now
        except ValueError as error:
            raise ValueError(f"CentralAuthMiddleware: shared_cache is not a usable Redis URL: {error}") from None
        if not (cache_ttl > 0):
            raise ValueError("CentralAuthMiddleware: shared_cache needs cache_ttl > 0")
        self.url = url
        self.keys = _Keys(introspect_url, client_id, client_secret)
        self.cache_ttl = float(cache_ttl)
        self.timeout = float(timeout)
        self.warn = _Warnings()
        self._engine: Any = None
        self._links: dict[asyncio.AbstractEventLoop, _Link] = {}
        self._subscriptions = 0
        # Revocations heard lately, by digest, oldest first: an answer that
        # was being fetched while its token was revoked is not kept.
        self._revoked: dict[bytes, float] = {}

    @property
    def cache_key(self) -> bytes:
        return self.keys.token

    def attach(self, engine: Any) -> None:
        """Serve ``engine``, built with ``cache_key=self.cache_key``."""
        self._engine = engine
        # Nothing heard yet: the process cache starts as if unsubscribed.
        engine.limit_lifetime(UNSUBSCRIBED_LIFETIME)

    # ------------------------------------------------------------ the guard's miss

    async def introspect(self, token: str, headers: Sequence[tuple[str, str]] | None = None) -> Any:
        """The answer for a token the process cache does not hold: from Redis,
        else from the central service (then written to Redis when active).
        ``headers`` (the trace context) go with an exchange this call starts."""
        engine = self._engine
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # not asyncio (trio): the process cache and the central service only
            return await engine.introspect(token, headers)
        link = await self._link(loop)
        if not link.subscribed:
            return await engine.introspect(token, headers)
        key = engine.key_of(token)
        task = link.flights.get(key)
        if task is None:
            task = loop.create_task(self._resolve(link, token, key, headers))
            link.flights[key] = task
            task.add_done_callback(lambda _: link.flights.pop(key, None))
            # Its waiters may all have left: its outcome is theirs, not the loop's to report.
            task.add_done_callback(_outcome_taken)
        # A waiter that is cancelled (its client left) leaves alone.
        return await asyncio.shield(task)

    async def _resolve(
        self, link: _Link, token: str, key: bytes, headers: Sequence[tuple[str, str]] | None
    ) -> Any:
        engine = self._engine
        started = time.monotonic()
        found = await self._lookup(link, key)
        if found is not None and not self._revoked_since(key, started):
            answer, remaining, size = found
            engine._remember(key, answer, size, remaining)
            return answer
        answer = await engine.introspect(token, headers)
        if self._revoked_since(key, started):
            engine.forget([key])
            return answer
        # Shared by the process cache's own rule (active answers, cache_ttl, never past "exp").
        lifetime = engine.lifetime_of(answer)
        if lifetime is not None:
            # Before the answer is handed on: once a request admitted by the
            # central service is answered, the other processes find its token.
            await self._store(link, key, answer, lifetime)
        return answer

    async def _lookup(self, link: _Link, key: bytes) -> tuple[dict, float, int] | None:
        place = self.keys.entry(key)
        try:
            async with asyncio.timeout(EXCHANGE_DEADLINE):
                value = await link.client.get(place)
        except Exception as error:  # noqa: BLE001 - the central service answers instead
            self.warn("lookup", "shared cache %s: lookup failed (%s)", shown_url(self.url), _failure(error))
            return None
        if value is None:
            return None
        payload = self.keys.open(place, value)
        entry = None
        if payload is not None:
            try:
                entry = json.loads(payload)
            except ValueError:
                entry = None
        if (
            not isinstance(entry, dict)
            or type(entry.get("until")) not in (int, float)
            or not isinstance(entry.get("answer"), dict)
            or entry["answer"].get("active") is not True
        ):
            self.warn("entry", "shared cache: ignored an entry that fails its check (written without the client secret?)")
            return None
        remaining = entry["until"] - time.time()
        if not remaining > 0:
            return None
        return entry["answer"], remaining, len(value)

    async def _store(self, link: _Link, key: bytes, answer: dict, lifetime: float) -> None:
        place = self.keys.entry(key)
        payload = json.dumps({"until": time.time() + lifetime, "answer": answer}, separators=(",", ":")).encode()
        milliseconds = max(1, int(lifetime * 1000))
        try:
            async with asyncio.timeout(EXCHANGE_DEADLINE):
                await link.store(keys=[place, self.keys.revoked(key)], args=[self.keys.seal(place, payload), milliseconds])
        except Exception as error:  # noqa: BLE001 - the next miss asks the central service again
            self.warn("store", "shared cache %s: could not store an answer (%s)", shown_url(self.url), _failure(error))

    # ------------------------------------------------------------ revocation

    async def revoke(self, tokens: list[str]) -> dict[str, Any]:
        """Drop the tokens' entries here, in Redis and, through the channel,
        in every subscribed process; waits (bounded) for their confirmations."""
        engine = self._engine
        keys = [engine.key_of(token) for token in tokens]
        self._drop(keys)
        result: dict[str, Any] = {"revoked": len(keys), "shared": False, "processes": 1}
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return result
        link = await self._link(loop)
        if not link.subscribed:
            self.warn(
                "revoke",
                "shared cache %s: a revocation reached this process only (not subscribed); the others drop "
                "their entries within %.0f s",
                shown_url(self.url),
                UNSUBSCRIBED_LIFETIME,
            )
            return result
        revocation = os.urandom(12).hex()
        message = json.dumps({"keys": [k.hex() for k in keys], "reply": link.reply_channel, "id": revocation})
        waiting = link.acks[revocation] = _Confirmations(loop)
        try:
            async with asyncio.timeout(REVOKE_DEADLINE):
                pipe = link.client.pipeline(transaction=True)
                # The mark outlives any introspection begun before it.
                mark = max(1, int((self.cache_ttl + self.timeout) * 1000))
                for key in keys:
                    pipe.set(self.keys.revoked(key), b"1", px=mark)
                    pipe.delete(self.keys.entry(key))
                pipe.publish(self.keys.channel, self.keys.seal(self.keys.channel, message.encode()))
                outcome = await pipe.execute()
            waiting.expect(int(outcome[-1]))
            try:
                async with asyncio.timeout(ACK_DEADLINE):
                    await waiting.complete
            except TimeoutError:
                self.warn(
                    "revoke",
                    "shared cache: %d of %d subscribed processes confirmed a revocation in time",
                    waiting.count,
                    waiting.expected,
                )
            result.update(shared=True, processes=waiting.count)
        except Exception as error:  # noqa: BLE001 - this process's entries are gone all the same
            self.warn(
                "revoke", "shared cache %s: a revocation reached this process only (%s)", shown_url(self.url), _failure(error)
            )
        finally:
            del link.acks[revocation]
        return result

    def _drop(self, keys: Iterable[bytes]) -> None:
        keys = list(keys)
        now = time.monotonic()
        remembered = self._revoked
        for key in keys:
            remembered.pop(key, None)
            remembered[key] = now
        self._engine.forget(keys)
        # Only revocations younger than any lookup or introspection in flight matter.
        horizon = now - (self.timeout + 2 * EXCHANGE_DEADLINE + 1.0)
        while remembered:
            oldest = next(iter(remembered))
            if remembered[oldest] >= horizon:
                break
            del remembered[oldest]

    def _revoked_since(self, key: bytes, started: float) -> bool:
        when = self._revoked.get(key)
        return when is not None and when >= started

    # ------------------------------------------------------------ links and life cycle

    async def _link(self, loop: asyncio.AbstractEventLoop) -> _Link:
        link = self._links.get(loop)
        if link is None:
            # A new loop: links of loops that are gone or closed go.
            for other in [other for other in self._links if other.is_closed()]:
                del self._links[other]
            link = self._links[loop] = _Link(self, loop)
            link.closer = link._until_loop_closes()
            await link.closer.asend(None)
        return link

    def _forget_link(self, link: _Link) -> None:
        if self._links.get(link.loop) is link:
            del self._links[link.loop]

    def _subscription_changed(self, subscribed: bool) -> None:
        self._subscriptions += 1 if subscribed else -1
        engine = self._engine
        if engine is None:
            return
        if self._subscriptions > 0:
            engine.limit_lifetime(None)
        else:
            engine.limit_lifetime(UNSUBSCRIBED_LIFETIME)

    async def start(self) -> bool:
        """Connect and subscribe on the running loop (the lifespan's start-up),
        waiting a bounded time; True once subscribed. Not subscribed yet, the
        process serves all the same and keeps trying in the background."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # not asyncio (trio): no shared tier on this loop
            return False
        link = await self._link(loop)
        try:
            async with asyncio.timeout(SUBSCRIBE_DEADLINE):
                await link.ready.wait()
        except TimeoutError:
            return False
        return True

    async def aclose(self) -> None:
        """Close this loop's connections and subscription (the lifespan's shut-down)."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return
        link = self._links.get(loop)
        if link is not None:
            await link.aclose()

