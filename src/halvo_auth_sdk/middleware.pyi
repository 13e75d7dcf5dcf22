"""Tie a FastAPI application to the central authentication service."""

from collections.abc import Awaitable, Callable, Coroutine, Iterable
from typing import Any, Protocol, type_check_only

from fastapi import APIRouter, Request
from starlette.responses import Response

_CallNext = Callable[[Request], Awaitable[Response]]
_Guard = Callable[[Request, _CallNext], Coroutine[Any, Any, Response]]
_Startup = Callable[[], Coroutine[Any, Any, None]]

@type_check_only
class _Application(Protocol):
    """What ``add_central_auth`` needs of ``app``: a FastAPI application is one."""

    def include_router(self, router: APIRouter, /) -> object: ...
    def on_event(self, event_type: str, /) -> Callable[[_Startup], object]: ...
    def middleware(self, middleware_type: str, /) -> Callable[[_Guard], object]: ...
    @property
    def routes(self) -> Iterable[object]: ...

REGISTERED_ROUTES: list[dict[str, str]]
"""The routes collected at the latest start-up, as ``{"path": ..., "method": ...}`` records."""

def add_central_auth(app: _Application) -> None:
    """Guard every request of ``app``, register it at start-up, mount the internal routes."""
