"""The introspection engine: a native keep-alive HTTP/1.1 client of the
central service, with single-flight per token, a bound on the exchanges in
flight, a deadline for the whole exchange and an optional cache of active
answers. Private to the package; the request guard uses it.
"""

import ssl
from collections.abc import Awaitable, Iterable, Sequence
from typing import Any, Literal, TypedDict, final, type_check_only

ANSWER_LIMIT: int
EXCHANGES_PER_CONNECTION: int

class IntrospectionError(Exception):
    """An introspection exchange failed (unreachable, deadline, a status other
    than 2xx, answer too large, not JSON or repeating a top-level key, no slot
    before the deadline, the breaker open, closed)."""

    reason: Literal[
        "unreachable",
        "timeout",
        "closed",
        "server_error",
        "credentials_refused",
        "status",
        "redirect",
        "malformed",
        "no_slot",
        "circuit_open",
        "shutdown",
    ]
    """Why: ``unreachable``, ``timeout``, ``closed`` and ``server_error``
    count towards the breaker; ``credentials_refused`` is a 401 or 403 (the
    client credentials are refused); ``status`` another status that is not
    2xx; ``circuit_open`` means nothing was sent."""
    status: int | None
    """The HTTP status of the answer, when there was one."""
    retry_after: int
    """Whole seconds a client may wait before trying again."""

@type_check_only
class EngineState(TypedDict):
    breaker: Literal["closed", "open", "half_open"]
    consecutive_failures: int
    retry_after: float
    last_failure: str | None
    last_failure_message: str | None
    last_failure_at: float | None
    last_success_at: float | None

@final
class Engine:
    def __new__(
        cls,
        introspect_url: str,
        client_id: str,
        client_secret: str,
        *,
        timeout: float = 3.0,
        cache_ttl: float = 0.0,
        cache_size: int = 10000,
        max_introspections: int = 100,
        ssl_context: ssl.SSLContext | None = None,
        cache_bytes: int = 16777216,
        cache_key: bytes | None = None,
        breaker_threshold: int = 5,
        breaker_cooldown: float = 5.0,
        stale_if_error: float = 0.0,
        negative_ttl: float = 0.0,
    ) -> Engine: ...
    @property
    def proxied(self) -> bool: ...
    def introspect(self, token: str, headers: Sequence[tuple[str, str]] | None = None, /) -> Awaitable[Any]: ...
    def cached(self, token: str, /) -> dict[str, Any] | None: ...
    def aclose(self) -> Awaitable[None]: ...
    def stats(self) -> dict[str, int]:
        """Counters: introspections, fallback_introspections, joined,
        connections_opened, retries, failures, cache_hits, cache_misses,
        cache_expired, cache_evicted, cache_entries, in_flight, waiting,
        open_connections, idle_connections, pools, consecutive_failures,
        breaker_opened, rejected, failed_fast, stale_served, negative_hits,
        exchanges_answered and exchanges_<reason> for each reason an exchange
        failed (and the others the engine keeps)."""
    def latency(self) -> tuple[tuple[float, ...], tuple[int, ...], float]:
        """The exchanges' durations: bucket upper bounds, counts per bucket (one more than the bounds), total seconds."""
    def state(self) -> EngineState:
        """The breaker and the last outcomes, for probes and metrics."""
    def lifetime_of(self, answer: Any, /) -> float | None: ...
    def key_of(self, token: str, /) -> bytes: ...
    def forget(self, keys: Iterable[bytes], /) -> int: ...
    def limit_lifetime(self, seconds: float | None, /) -> None: ...
    def _remember(self, key: bytes, answer: Any, answer_bytes: int = 0, lifetime: float = ..., /) -> None: ...
