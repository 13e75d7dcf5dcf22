"""The hidden endpoint GET "/__halvo__/routes", on the module's ``router``.

The central service presents the shared service secret in the header
"X-Halvo-Service-Secret" and gets the host application's routes back as
sorted records ``{"path": ..., "method": ...}``.
"""

from fastapi import APIRouter, Request

router: APIRouter
"""Holds the one internal route; ``add_central_auth`` includes it in the application."""

async def halvo_internal_routes(request: Request) -> list[dict[str, str]]:
    """The application's routes, or ``HTTPException`` 403 "Forbidden" for a wrong secret."""
