"""The keys of the shared cache, derived from the client's credentials.

Every digest and tag the shared cache writes to Redis or publishes on its
channel comes from here: token digests (HMAC-SHA256, also the process
cache's keys), the names in Redis, and the tags that bind a value to the
place it was written for, so that whoever can reach Redis without the
client secret cannot forge, move or stretch an entry or a message.
"""

from __future__ import annotations

import hmac
import json

TAG_SIZE = 32


class Keys:
    """The keys and names derived from the client's credentials and the central service."""

    def __init__(self, introspect_url: str, client_id: str, client_secret: str) -> None:
        context = json.dumps(["halvo_auth_sdk shared cache", 1, introspect_url, client_id]).encode()
        root = hmac.digest(client_secret.encode("utf-8", "surrogatepass"), context, "sha256")
        self.token = hmac.digest(root, b"token digest", "sha256")
        self.tag = hmac.digest(root, b"value tag", "sha256")
        # Names in Redis: apart for every configuration, and telling nothing.
        self.namespace = "halvo:" + hmac.digest(root, b"namespace", "sha256")[:8].hex() + ":"
        self.channel = self.namespace + "revoke"

    def entry(self, key: bytes) -> str:
        return self.namespace + "a:" + key.hex()

    def revoked(self, key: bytes) -> str:
        return self.namespace + "r:" + key.hex()

    def seal(self, place: str, payload: bytes) -> bytes:
        return self._tag(place, payload) + payload

    def open(self, place: str, value: object) -> bytes | None:
        """The payload of a value sealed for ``place``, or None when it is not one."""
        if not isinstance(value, bytes) or len(value) < TAG_SIZE:
            return None
        payload = value[TAG_SIZE:]
        if not hmac.compare_digest(value[:TAG_SIZE], self._tag(place, payload)):
            return None
        return payload

    def _tag(self, place: str, payload: bytes) -> bytes:
        where = place.encode()
        return hmac.digest(self.tag, len(where).to_bytes(4, "big") + where + payload, "sha256")


def cache_key(introspect_url: str, client_id: str, client_secret: str) -> bytes:
    """The key of the token digests, for the process cache: the same digests as Redis's."""
    return Keys(introspect_url, client_id, client_secret).token
