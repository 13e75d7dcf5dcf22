"""The engine's cache as a shared cache sees it: entries keyed by a digest
every process of a fleet computes alike, forgotten by that digest, and
lifetimes bounded from outside."""

from __future__ import annotations

import hashlib
import hmac
import time

import pytest

from halvo_auth_sdk._introspect import Engine

URL, CLIENT_ID, CLIENT_SECRET = "http://127.0.0.1:9/i", "svc-id", "client-secret-9c1"
KEY = hmac.digest(b"a derived key of the shared cache", b"", "sha256")


def test_the_engine_keys_its_cache_by_the_shared_digest_and_forgets_by_it():
    shared = Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_ttl=60, cache_key=KEY)
    plain = Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_ttl=60)
    assert shared.key_of("tok-a") == hmac.digest(KEY, b"tok-a", "sha256")
    assert plain.key_of("tok-a") == hashlib.sha256(b"tok-a").digest()

    for token in ("tok-a", "tok-b"):
        shared._remember(shared.key_of(token), {"active": True, "user": token})
    assert shared.forget([shared.key_of("tok-a"), b"\x00" * 32]) == 1
    assert shared.cached("tok-a") is None and shared.cached("tok-b") == {"active": True, "user": "tok-b"}
    with pytest.raises(TypeError):
        shared.forget(["tok-b"])
    with pytest.raises(TypeError):
        Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_key="a str key of some length")
    with pytest.raises(TypeError):
        Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_key=b"short")


def test_entry_lifetimes_follow_the_shared_entry_and_the_engine_limit():
    engine = Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_ttl=60)
    key = engine.key_of("tok")
    # What a shared entry has left bounds the process entry.
    engine._remember(key, {"active": True}, 0, 0.0)
    assert engine.cached("tok") is None
    engine._remember(key, {"active": True}, 0, 30.0)
    assert engine.cached("tok") == {"active": True}
    # A limit cuts the entries held, and the ones stored while it holds.
    engine.limit_lifetime(0.0)
    assert engine.cached("tok") is None
    engine._remember(key, {"active": True})
    assert engine.cached("tok") is None
    engine.limit_lifetime(None)
    engine._remember(key, {"active": True})
    assert engine.cached("tok") == {"active": True}
    with pytest.raises(ValueError):
        engine.limit_lifetime(-1.0)



@pytest.mark.parametrize(
    "answer, exp_in, kept",
    [
        ({"active": True}, None, 60.0),
        ({"active": True}, 10.0, 10.0),  # "exp" 10 s from now
        ({"active": True}, -5.0, None),  # "exp" passed
        ({"active": False}, None, None),
        ({"active": "true"}, None, None),
        ([{"active": True}], None, None),
    ],
)
def test_the_lifetime_of_an_answer_follows_the_cache_rule(answer, exp_in, kept):
    if exp_in is not None:
        answer = {**answer, "exp": time.time() + exp_in}
    lifetime = Engine(URL, CLIENT_ID, CLIENT_SECRET, cache_ttl=60).lifetime_of(answer)
    if kept is None:
        assert lifetime is None
    else:
        assert kept - 5 < lifetime <= kept
    assert Engine(URL, CLIENT_ID, CLIENT_SECRET).lifetime_of({"active": True}) is None  # no cache at all
