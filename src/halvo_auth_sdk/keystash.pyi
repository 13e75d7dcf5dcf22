"""Secret lookup by name, through the provider named by ``SECRETS_PROVIDER``.

``get_secret`` is a ``functools.lru_cache`` wrapper (128 entries) around the
native lookup; ``cache_info()`` and ``cache_clear()`` are the cache's own.
"""

from collections.abc import Callable
from functools import _CacheInfo, _CacheParameters
from typing import NoReturn, Protocol, type_check_only

@type_check_only
class _CachedSecretLookup(Protocol):
    """What ``get_secret`` offers: the lookup itself and its cache controls."""

    __wrapped__: Callable[..., str | None]
    def __call__(self, name: str) -> str | None: ...
    def cache_info(self) -> _CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> _CacheParameters: ...

def _from_env(name: str) -> str | None: ...
def _from_aws(name: str) -> NoReturn: ...
def _from_azure(name: str) -> NoReturn: ...
def _from_gcp(name: str) -> NoReturn: ...
def _from_oracle(name: str) -> NoReturn: ...

get_secret: _CachedSecretLookup
"""The value of the secret ``name``.

``None`` when the "env" provider finds the variable unset. Raises
``Exception`` for an unknown provider, or when a cloud provider fails and the
environment variable ``name`` is unset or empty. Results (``None`` included)
are cached per name; failures are not.
"""
