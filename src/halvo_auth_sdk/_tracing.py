"""OpenTelemetry spans of CentralAuthMiddleware's introspections.

Built only for a guard made with ``tracing=True``; opentelemetry-api is
imported here and nowhere else. Each introspection the guard asks for is a
client span, child of the span current in the request's context: it says
how the guard decided and whether the cache answered, and its context goes
to the central service in the exchange's headers (``traceparent``, and
whatever else the configured propagator writes).
"""

from __future__ import annotations

from collections.abc import Sequence
from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING
from urllib.parse import urlsplit, urlunsplit

if TYPE_CHECKING:
    from opentelemetry.trace import Span
    from opentelemetry.util.types import AttributeValue

SPAN_NAME = "halvo_auth introspect"
OUTCOME = "halvo_auth.outcome"
CACHE_HIT = "halvo_auth.cache_hit"


class TracingUnavailable(ImportError):
    pass


def _package_version() -> str | None:
    try:
        return version("halvo-auth-sdk")
    except PackageNotFoundError:
        return None


def _shown_url(url: str) -> str:
    """The introspection URL without credentials written into it."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    if parts.port is not None:
        host += f":{parts.port}"
    return urlunsplit((parts.scheme, host, parts.path, parts.query, ""))


class Tracer:
    """What the guard calls around an introspection when tracing is on."""

    def __init__(self, introspect_url: str) -> None:
        try:
            from opentelemetry import propagate, trace
        except ImportError:
            raise TracingUnavailable(
                "CentralAuthMiddleware: tracing=True needs opentelemetry-api (pip install 'halvo-auth-sdk[otel]')"
            ) from None
        self._trace = trace
        self._inject = propagate.inject
        self._kind = trace.SpanKind.CLIENT
        self._error = trace.StatusCode.ERROR
        # A proxy tracer: it follows a tracer provider set after start-up.
        self._tracer = trace.get_tracer("halvo_auth_sdk", _package_version())
        parts = urlsplit(introspect_url)
        port = parts.port or (443 if parts.scheme == "https" else 80)
        self._exchange_attributes: dict[str, AttributeValue] = {
            "http.request.method": "POST",
            "server.address": parts.hostname or "",
            "server.port": port,
            "url.full": _shown_url(introspect_url),
            CACHE_HIT: False,
        }

    def start(self) -> tuple[Span, Sequence[tuple[str, str]] | None]:
        """A span for an exchange about to start, and the headers that carry its context."""
        span = self._tracer.start_span(SPAN_NAME, kind=self._kind, attributes=self._exchange_attributes)
        carrier: dict[str, str] = {}
        self._inject(carrier, context=self._trace.set_span_in_context(span))
        return span, (tuple(carrier.items()) if carrier else None)

    def finish(self, span: Span, outcome: str, error: BaseException | None = None) -> None:
        """Ends the span of an exchange with the guard's decision."""
        span.set_attribute(OUTCOME, outcome)
        if error is not None:
            kind = type(error).__name__
            span.set_attribute("error.type", kind)
            span.set_status(self._error, kind)
        span.end()

    def cached(self, outcome: str) -> None:
        """A span for an introspection the cache answered."""
        span = self._tracer.start_span(
            SPAN_NAME, kind=self._kind, attributes={CACHE_HIT: True, OUTCOME: outcome}
        )
        span.end()
