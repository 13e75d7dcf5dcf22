"""CentralAuthMiddleware: the central authentication kit as one pure ASGI middleware."""

from collections.abc import Awaitable, Callable, Iterable, MutableMapping
from typing import Any, Literal, TypedDict, final, type_check_only

from prometheus_client.registry import CollectorRegistry

from ._install import GuardStatus as GuardStatus
from ._install import install as install
from ._install import status as status

_Scope = MutableMapping[str, Any]
_Message = MutableMapping[str, Any]
_Receive = Callable[[], Awaitable[_Message]]
_Send = Callable[[_Message], Awaitable[None]]
_ASGIApp = Callable[[_Scope, _Receive, _Send], Awaitable[None]]

@type_check_only
class Registration(TypedDict):
    state: Literal["pending", "registered", "retrying", "stopped", "disabled", "unconfigured"]
    attempts: int
    registered_at: float | None
    """time.time() of the last success."""
    retrying_since: float | None
    """time.time() of the first failure since the last success."""
    last_error: str | None
    """The last failure ("ConnectError: ...", "HTTP 503"); kept after a later success."""

@final
class CentralAuthMiddleware:
    """Guards every HTTP request and websocket handshake of ``app``.

    Each text option left at ``None`` is read from the environment variable
    that ``add_central_auth`` reads for it; ``service_secret`` then comes from
    ``keystash.get_secret("HALVO_SERVICE_SECRET")`` when it is needed.
    """

    def __new__(
        cls,
        app: _ASGIApp,
        *,
        introspect_url: str | None = None,
        login_url: str | None = None,
        client_id: str | None = None,
        client_secret: str | None = None,
        register_url: str | None = None,
        service_name: str | None = None,
        service_base_url: str | None = None,
        service_secret: str | None = None,
        public_paths: Iterable[str] = ("/health", "/docs", "/openapi.json"),
        timeout: float = 3.0,
        cache_ttl: float = 0,
        cache_size: int = 10_000,
        max_introspections: int = 100,
        trusted_origins: Iterable[str] = (),
        register: bool = True,
        shared_cache: str | None = None,
        register_interval: float | None = None,
        breaker_threshold: int = 5,
        breaker_cooldown: float = 5.0,
        stale_if_error: float = 0,
        negative_ttl: float = 0,
        registry: CollectorRegistry | None = ...,
        tracing: bool = False,
    ) -> CentralAuthMiddleware: ...
    async def __call__(self, scope: _Scope, receive: _Receive, send: _Send) -> None: ...
    @property
    def app(self) -> _ASGIApp:
        """The wrapped ASGI application."""
    @property
    def engine(self) -> Any:
        """The introspection engine, or None when the introspection settings are incomplete."""
    @property
    def registration(self) -> Registration:
        """Where the registration with the central service stands (a new dict at each read)."""
    def stats(self) -> dict[str, int]:
        """Requests decided since the guard was built, by outcome."""
    def _wrap(self, app: _ASGIApp, /) -> CentralAuthMiddleware: ...
