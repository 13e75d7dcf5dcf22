"""``POST /__halvo__/revoke``, once CentralAuthMiddleware has checked the
service secret: the body ``{"tokens": [...]}`` is read (bounded) and checked,
and the tokens' cached answers go, in every process of the fleet through the
shared cache when there is one, else in this process only.

No Redis here: the endpoint exists with or without a shared cache.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Awaitable, Callable
from typing import Any

from ._log_fields import fields

logger = logging.getLogger("halvo_auth_sdk")

MAX_BODY_BYTES = 64 * 1024
MAX_TOKENS = 1000


def _usable_token(token: object) -> bool:
    # The guard's rule for a token: visible ASCII, not empty.
    return isinstance(token, str) and 0 < len(token) and all("!" <= c <= "~" for c in token)


async def _read_body(receive: Callable[[], Awaitable[dict]]) -> bytes | None:
    """The request body, or None once it passes MAX_BODY_BYTES."""
    body = bytearray()
    while True:
        message = await receive()
        if message.get("type") != "http.request":
            return bytes(body)
        body += message.get("body", b"")
        if len(body) > MAX_BODY_BYTES:
            return None
        if not message.get("more_body", False):
            return bytes(body)


def _answer(status: int, content: dict) -> tuple[int, bytes]:
    return status, json.dumps(content, separators=(",", ":")).encode()


async def revocation(receive: Callable[[], Awaitable[dict]], engine: Any, shared: Any) -> tuple[int, bytes]:
    """The status and JSON body of the answer.

    200 ``{"revoked": n, "shared": bool, "processes": k}``: ``n`` distinct
    tokens revoked, ``shared`` whether the revocation went through the shared
    cache, ``k`` the processes that confirmed dropping them (this one alone
    without it). 400 for a body of another shape, 413 for a larger one.
    """
    body = await _read_body(receive)
    if body is None:
        return _answer(413, {"detail": f"The body is larger than {MAX_BODY_BYTES} bytes"})
    try:
        data = json.loads(body)
    except ValueError:
        data = None
    tokens = data.get("tokens") if isinstance(data, dict) else None
    if not isinstance(tokens, list) or not all(_usable_token(token) for token in tokens):
        return _answer(400, {"detail": 'Send JSON {"tokens": ["<token>", ...]}'})
    if len(tokens) > MAX_TOKENS:
        return _answer(413, {"detail": f"At most {MAX_TOKENS} tokens per request"})
    tokens = list(dict.fromkeys(tokens))
    if shared is not None:
        outcome = await shared.revoke(tokens)
    else:
        if engine is not None:
            engine.forget([engine.key_of(token) for token in tokens])
        outcome = {"revoked": len(tokens), "shared": False, "processes": 1}
    if tokens:
        logger.info("revoked %d tokens (%s)", len(tokens), "shared cache" if outcome["shared"] else "this process only",
                    extra=fields("revoked", "shared_cache" if outcome["shared"] else "this_process", status=200))
    return _answer(200, outcome)
