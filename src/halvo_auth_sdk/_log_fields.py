"""The attributes every log record of the kit carries (see docs/asgi.md,
Logging): what happened, why, the request path (percent-encoded), the HTTP
status and how long an exchange took, None where one does not apply. The
native modules build the same five; the Python ones pass this as ``extra=``.
"""

from __future__ import annotations

from urllib.parse import quote

# What a path may show as it is; anything else is percent-encoded, so no
# control character or forged line end reaches a plain-text log.
PATH_SAFE = "/!$&'()*+,;=:@"


def fields(
    event: str,
    reason: str | None = None,
    *,
    path: str | None = None,
    status: int | None = None,
    duration_ms: float | None = None,
) -> dict[str, object]:
    return {
        "halvo_event": event,
        "reason": reason,
        "path": None if path is None else quote(path, safe=PATH_SAFE),
        "status": status,
        "duration_ms": duration_ms,
    }
