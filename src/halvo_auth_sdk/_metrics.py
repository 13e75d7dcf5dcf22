"""Prometheus metrics of CentralAuthMiddleware, read at scrape time.

The guard and its introspection engine keep plain native counters (and the
bucket counts of the exchange latency); a request never calls into Python to
record anything. This module turns those counters into metric families when
a registry collects: one collector per registry, which reads every guard
attached to it. No label carries a token, a user or a path.

prometheus_client is imported only here, and this module only when a guard
is built with metrics on (the default when the package is installed).
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Protocol

if TYPE_CHECKING:
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily
    from prometheus_client.metrics_core import Metric

    from .asgi import CentralAuthMiddleware


class _Registry(Protocol):
    def register(self, collector: _GuardCollector) -> None: ...


# What the guard decided, as its stats() names them.
DECISIONS = ("admitted", "cached", "public", "internal", "no_token", "inactive", "cross_origin", "unavailable")
# Cache events, and the engine's stats() that count them.
CACHE_EVENTS = {
    "hit": "cache_hits",
    "miss": "cache_misses",
    "expired": "cache_expired",
    "evicted": "cache_evicted",
    "stale_served": "stale_served",
    "negative_hit": "negative_hits",
}
BREAKER_STATES = ("closed", "open", "half_open")
REGISTRATION_STATES = ("pending", "registered", "retrying", "stopped", "disabled", "unconfigured")

_lock = threading.Lock()
_collectors: weakref.WeakKeyDictionary[object, _GuardCollector] = weakref.WeakKeyDictionary()


class MetricsUnavailable(ImportError):
    pass


def attach(guard: CentralAuthMiddleware, registry: object | None, explicit: bool) -> bool:
    """Record ``guard`` into ``registry`` (the global one when None).

    Without prometheus_client installed, a guard built with the default
    quietly has no metrics; one given a registry explicitly is refused.
    Returns whether the guard is now collected.
    """
    try:
        import prometheus_client
    except ImportError:
        if explicit:
            raise MetricsUnavailable(
                "CentralAuthMiddleware: registry= needs prometheus_client (pip install 'halvo-auth-sdk[metrics]')"
            ) from None
        return False
    target = prometheus_client.REGISTRY if registry is None else registry
    if not callable(getattr(target, "register", None)):
        raise TypeError(f"CentralAuthMiddleware: registry must be a prometheus_client CollectorRegistry or None, got {registry!r}")
    with _lock:
        collector = _collectors.get(target)
        if collector is None:
            collector = _GuardCollector()
            target.register(collector)  # type: ignore[attr-defined]
            _collectors[target] = collector
        collector.guards.add(guard)
    return True


class _GuardCollector:
    """Sums the counters of every live guard attached to one registry.

    Several guards in one process (several applications) add up; the state
    gauges then count the guards in each state.
    """

    def __init__(self) -> None:
        self.guards: weakref.WeakSet[CentralAuthMiddleware] = weakref.WeakSet()

    def describe(self) -> Iterator[Metric]:
        # The names, without reading any guard: lets the registry refuse a
        # second family of the same name.
        return self._families([])

    def collect(self) -> Iterator[Metric]:
        with _lock:
            guards = list(self.guards)
        return self._families(guards)

    def _families(self, guards: Iterable[CentralAuthMiddleware]) -> Iterator[Metric]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily

        decisions: dict[str, int] = dict.fromkeys(DECISIONS, 0)
        exchanges: dict[str, int] = {}
        cache: dict[str, int] = dict.fromkeys(CACHE_EVENTS, 0)
        gauges = {"cache_entries": 0, "in_flight": 0, "waiting": 0, "open_connections": 0, "idle_connections": 0}
        opened = joined = 0
        breaker: dict[str, int] = dict.fromkeys(BREAKER_STATES, 0)
        registration: dict[str, int] = dict.fromkeys(REGISTRATION_STATES, 0)
        bounds: tuple[float, ...] = ()
        buckets: list[int] = []
        latency_sum = 0.0

        for guard in guards:
            own = guard.stats()
            for outcome in DECISIONS:
                decisions[outcome] += own.get(outcome, 0)
            state = guard.registration["state"]
            registration[state] = registration.get(state, 0) + 1
            engine = guard.engine
            if engine is None:
                continue
            stats = engine.stats()
            for event, counter in CACHE_EVENTS.items():
                cache[event] += stats.get(counter, 0)
            for key, value in stats.items():
                if key.startswith("exchanges_"):
                    result = key[len("exchanges_") :]
                    exchanges[result] = exchanges.get(result, 0) + value
            for key in gauges:
                gauges[key] += stats.get(key, 0)
            opened += stats.get("connections_opened", 0)
            joined += stats.get("joined", 0)
            state = engine.state()["breaker"]
            breaker[state] = breaker.get(state, 0) + 1
            own_bounds, counts, total = engine.latency()
            if not bounds:
                bounds = own_bounds
                buckets = [0] * len(counts)
            for i, count in enumerate(counts):
                buckets[i] += count
            latency_sum += total

        yield _by_label(CounterMetricFamily, "halvo_auth_decisions", "Requests decided by the guard, by outcome.",
                        "outcome", decisions)
        yield _by_label(CounterMetricFamily, "halvo_auth_exchanges",
                        "Introspection exchanges with the central service, by result.", "result",
                        dict(sorted(exchanges.items())))

        histogram = HistogramMetricFamily(
            "halvo_auth_introspection_duration_seconds",
            "Time from the start of an introspection exchange to its answer or failure.",
        )
        if bounds:
            cumulative = 0
            points = []
            for bound, count in zip(bounds, buckets):
                cumulative += count
                points.append((_bound_label(bound), cumulative))
            cumulative += buckets[len(bounds)] if len(buckets) > len(bounds) else 0
            points.append(("+Inf", cumulative))
            histogram.add_metric([], points, latency_sum)
        yield histogram

        yield _by_label(CounterMetricFamily, "halvo_auth_cache_events",
                        "Cache of answers: hits, misses, expiries, evictions, stale answers served, remembered refusals.",
                        "event", cache)
        yield GaugeMetricFamily("halvo_auth_cache_entries", "Answers held in the cache.", value=gauges["cache_entries"])
        yield GaugeMetricFamily(
            "halvo_auth_introspections_in_flight", "Exchanges holding a slot.", value=gauges["in_flight"]
        )
        yield GaugeMetricFamily(
            "halvo_auth_introspections_waiting", "Exchanges waiting for a free slot.", value=gauges["waiting"]
        )
        connections = {"busy": gauges["open_connections"] - gauges["idle_connections"], "idle": gauges["idle_connections"]}
        yield _by_label(GaugeMetricFamily, "halvo_auth_pool_connections",
                        "Connections to the central service, busy or idle.", "state", connections)
        yield CounterMetricFamily(
            "halvo_auth_pool_connections_opened", "Connections opened to the central service.", value=opened
        )
        yield CounterMetricFamily(
            "halvo_auth_joined", "Introspections answered by an exchange already in the air for the same token.",
            value=joined,
        )
        yield _by_label(GaugeMetricFamily, "halvo_auth_breaker_state", "Guards whose breaker is in each state.",
                        "state", breaker)
        yield _by_label(GaugeMetricFamily, "halvo_auth_registration_state",
                        "Guards whose registration is in each state.", "state", registration)


def _by_label(
    kind: type[CounterMetricFamily] | type[GaugeMetricFamily], name: str, documentation: str, label: str,
    values: dict[str, int],
) -> Metric:
    family = kind(name, documentation, labels=[label])
    for key, value in values.items():
        family.add_metric([key], value)
    return family


def _bound_label(bound: float) -> str:
    # As prometheus_client writes bucket bounds: 0.005, 0.1, 1.0, 2.5.
    return repr(float(bound))
