"""Installing CentralAuthMiddleware with its options checked on the spot, and
reading the guard's state for a health or readiness endpoint.

``halvo_auth_sdk.asgi`` offers both as ``install`` and ``status``.
"""

from __future__ import annotations

import warnings
import weakref
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import TYPE_CHECKING, Literal, TypedDict, Unpack

if TYPE_CHECKING:
    from prometheus_client.registry import CollectorRegistry
    from starlette.applications import Starlette
    from starlette.types import ASGIApp

    from .asgi import CentralAuthMiddleware

CentralState = Literal["unknown", "reachable", "failing", "unreachable"]
BreakerState = Literal["closed", "open", "half_open"]
RegistrationState = Literal["pending", "registered", "retrying", "stopped", "disabled", "unconfigured"]

# Applications guarded through install(), and their guard.
_installed: weakref.WeakKeyDictionary[object, CentralAuthMiddleware] = weakref.WeakKeyDictionary()


class CentralAuthOptions(TypedDict, total=False):
    """The keyword options of CentralAuthMiddleware (see docs/asgi.md)."""

    introspect_url: str | None
    login_url: str | None
    client_id: str | None
    client_secret: str | None
    register_url: str | None
    service_name: str | None
    service_base_url: str | None
    service_secret: str | None
    public_paths: Iterable[str]
    timeout: float
    cache_ttl: float
    cache_size: int
    max_introspections: int
    trusted_origins: Iterable[str]
    register: bool
    shared_cache: str | None
    register_interval: float | None
    breaker_threshold: int
    breaker_cooldown: float
    stale_if_error: float
    negative_ttl: float
    registry: CollectorRegistry | None
    tracing: bool


async def _not_built_yet(scope: object, receive: object, send: object) -> None:
    raise RuntimeError(
        "CentralAuthMiddleware: called before the application built its middleware stack around it"
    )


def install(app: Starlette, /, **options: Unpack[CentralAuthOptions]) -> CentralAuthMiddleware:
    """Guard ``app`` with CentralAuthMiddleware built from ``options`` now.

    The middleware is built, and every option checked (and every setting
    left to the environment read), on this line: a wrong option raises here,
    at import, under any server and any lifespan mode. The framework then
    puts this one guard into its middleware stack when it builds it.
    Returns the guard (``status(app)`` finds it too).
    """
    from .asgi import CentralAuthMiddleware

    added = [getattr(entry, "cls", None) for entry in getattr(app, "user_middleware", ())]
    if app in _installed or CentralAuthMiddleware in added:
        raise RuntimeError("CentralAuthMiddleware: this application is guarded already")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        guard = CentralAuthMiddleware(_not_built_yet, **options)
    for warning in caught:  # shown at the line that installs
        warnings.warn(warning.message, warning.category, stacklevel=2)

    def central_auth(app: ASGIApp) -> CentralAuthMiddleware:
        # Starlette calls this with the application inside the guard when it
        # builds its middleware stack (again, if a first build failed).
        return guard._wrap(app)

    app.add_middleware(central_auth)
    _installed[app] = guard
    return guard


# ----------------------------------------------------------------- status

# How the last exchange with the central service ended, by the engine's name
# for its failure: no answer at all, or an answer that is not a usable one.
_NO_ANSWER = frozenset({"unreachable", "timeout", "closed", "no_slot"})


@dataclass(frozen=True)
class GuardStatus:
    """The guard's state as last seen, and its counters since it was built.

    ``central`` is how the last finished exchange with the central service
    went: "reachable" (a 2xx answer), "failing" (it answered, with an error
    status or an unusable body), "unreachable" (no answer: refused,
    timed out, closed), "unknown" (none yet).
    """

    central: CentralState
    breaker: BreakerState
    last_failure: str | None
    registration: RegistrationState
    registration_error: str | None
    retrying_since: float | None
    decisions: Mapping[str, int]
    exchanges: Mapping[str, int]
    engine: Mapping[str, int]


def status(app: object, /) -> GuardStatus:
    """The state of the CentralAuthMiddleware that guards ``app``.

    ``app`` is the guard itself, an application guarded with ``install``,
    or one whose framework built its middleware stack (Starlette and FastAPI
    build it at start-up, or at the first request without the lifespan
    protocol) with the guard in it. LookupError otherwise.
    """
    return _status_of(_find_guard(app))


def _find_guard(app: object) -> CentralAuthMiddleware:
    from .asgi import CentralAuthMiddleware

    if isinstance(app, CentralAuthMiddleware):
        return app
    try:
        guard = _installed.get(app)
    except TypeError:  # neither hashable nor weakly referable
        guard = None
    if guard is not None:
        return guard
    # Each middleware of the stack keeps the application inside it as `app`.
    seen: set[int] = set()
    layer = getattr(app, "middleware_stack", None)
    while layer is not None and id(layer) not in seen and len(seen) < 256:
        if isinstance(layer, CentralAuthMiddleware):
            return layer
        seen.add(id(layer))
        layer = getattr(layer, "app", None)
    raise LookupError("no CentralAuthMiddleware guards this application (or its middleware stack is not built yet)")


def _status_of(guard: CentralAuthMiddleware) -> GuardStatus:
    registration = guard.registration
    engine = guard.engine
    counters: dict[str, int] = {}
    central: CentralState = "unknown"
    breaker: BreakerState = "closed"
    last_failure = None
    if engine is not None:
        counters = engine.stats()
        state = engine.state()
        breaker = state["breaker"]
        last_failure = state["last_failure"]
        succeeded, failed = state["last_success_at"], state["last_failure_at"]
        if failed is None or (succeeded is not None and succeeded >= failed):
            central = "unknown" if succeeded is None else "reachable"
        elif last_failure in _NO_ANSWER:
            central = "unreachable"
        elif last_failure != "circuit_open":
            central = "failing"
        else:
            central = "unreachable"
    exchanges = {key[len("exchanges_") :]: value for key, value in counters.items() if key.startswith("exchanges_")}
    return GuardStatus(
        central=central,
        breaker=breaker,
        last_failure=last_failure,
        registration=registration["state"],
        registration_error=registration["last_error"],
        retrying_since=registration["retrying_since"],
        decisions=MappingProxyType(guard.stats()),
        exchanges=MappingProxyType(exchanges),
        engine=MappingProxyType(counters),
    )

