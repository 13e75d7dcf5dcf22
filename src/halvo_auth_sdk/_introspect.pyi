"""The introspection engine: a native keep-alive HTTP/1.1 client of the
central service, with single-flight per token, a bound on the exchanges in
flight, a deadline for the whole exchange and an optional cache of active
answers. Private to the package; the request guard uses it.
"""

import ssl
from collections.abc import Awaitable, Iterable, Sequence
from typing import Any, final

ANSWER_LIMIT: int
EXCHANGES_PER_CONNECTION: int

class IntrospectionError(Exception):
    """An introspection exchange failed (unreachable, deadline, redirect,
    answer too large, not JSON or repeating a top-level key, no slot before
    the deadline, closed)."""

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
    ) -> Engine: ...
    @property
    def proxied(self) -> bool: ...
    def introspect(self, token: str, headers: Sequence[tuple[str, str]] | None = None, /) -> Awaitable[Any]: ...
    def cached(self, token: str, /) -> dict[str, Any] | None: ...
    def aclose(self) -> Awaitable[None]: ...
    def stats(self) -> dict[str, int]: ...
    def latency(self) -> tuple[tuple[float, ...], tuple[int, ...], float]:
        """The exchanges' durations: bucket upper bounds, counts per bucket (one more than the bounds), total seconds."""
    def lifetime_of(self, answer: Any, /) -> float | None: ...
    def key_of(self, token: str, /) -> bytes: ...
    def forget(self, keys: Iterable[bytes], /) -> int: ...
    def limit_lifetime(self, seconds: float | None, /) -> None: ...
    def _remember(self, key: bytes, answer: Any, answer_bytes: int = 0, lifetime: float = ..., /) -> None: ...
