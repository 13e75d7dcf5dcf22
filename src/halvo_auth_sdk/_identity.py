"""Who is calling, as the framework sees it.

Both guards put the identity of an admitted request into ``scope["user"]``
and ``scope["auth"]``, so that Starlette's ``request.user``,
``request.auth.scopes`` and ``@requires(...)`` work. The guards build it here
from the central service's introspection answer.

Every object handed out here is read-only, nested values included: one
identity may serve every request made with the same token (the cache hands
the same answer to all of them), so nothing a handler does to what it was
given may reach another request.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from starlette.authentication import AuthCredentials, BaseUser, UnauthenticatedUser

__all__ = ["ANONYMOUS", "AuthUser", "ReadOnlyCredentials", "ReadOnlyDict", "build", "freeze", "thaw"]

# The members of a user object that name it, in the order they are tried.
IDENTITY_KEYS = ("sub", "id", "username", "name")
DISPLAY_KEYS = ("name", "username")


class ReadOnlyDict(dict):  # type: ignore[type-arg]
    """A dict that refuses every change: the JSON objects of an answer as a
    handler is given them. Still a dict for everything that reads one (JSON
    encoders, pydantic, ``isinstance``); ``.copy()`` gives a mutable one."""

    __slots__ = ()

    def _refuse(self, *args: Any, **kwargs: Any) -> Any:
        raise TypeError("the introspection answer is read-only; .copy() gives a dict of your own")

    __setitem__ = __delitem__ = clear = pop = popitem = setdefault = update = __ior__ = _refuse

    def __copy__(self) -> ReadOnlyDict:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> ReadOnlyDict:
        return self

    def __reduce__(self) -> tuple[type[ReadOnlyDict], tuple[dict[Any, Any]]]:
        return (type(self), (dict(self),))


_CONTAINERS = (dict, list, tuple)


def freeze(value: Any) -> Any:
    """A read-only copy of a JSON value: objects become ``ReadOnlyDict``,
    arrays tuples; everything else is immutable already."""
    if isinstance(value, dict):
        return ReadOnlyDict(
            {key: freeze(item) if isinstance(item, _CONTAINERS) else item for key, item in value.items()}
        )
    if isinstance(value, (list, tuple)):
        return tuple([freeze(item) if isinstance(item, _CONTAINERS) else item for item in value])
    return value


def thaw(value: Any) -> Any:
    """The plain JSON value (dicts and lists) of a frozen one."""
    if isinstance(value, dict):
        return {key: thaw(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [thaw(item) for item in value]
    return value


def _first_string(user: Mapping[str, Any], keys: tuple[str, ...]) -> str | None:
    for key in keys:
        value = user.get(key)
        if isinstance(value, str):
            return value
    return None


class AuthUser(BaseUser):
    """The caller of an admitted request, from the central service's answer.

    ``user`` is the answer's ``"user"`` member (a string, a read-only dict or
    ``None``), ``roles`` the strings of its ``"roles"`` list, ``claims`` the
    whole answer as a read-only mapping. Instances cannot be changed.
    """

    __slots__ = ("_claims", "_roles")
    _claims: Mapping[str, Any]
    _roles: tuple[str, ...]

    def __init__(self, claims: Mapping[str, Any]) -> None:
        if not isinstance(claims, Mapping):
            raise TypeError(f"AuthUser() needs the introspection answer as a mapping, not {type(claims).__name__}")
        frozen = freeze(claims if isinstance(claims, dict) else dict(claims))
        roles = frozen.get("roles")
        _set_claims(self, frozen)
        _set_roles(self, tuple([r for r in roles if isinstance(r, str)]) if isinstance(roles, tuple) else ())

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def user(self) -> Any:
        return self._claims.get("user")

    @property
    def roles(self) -> tuple[str, ...]:
        return self._roles

    @property
    def identity(self) -> str:
        user = self._claims.get("user")
        if isinstance(user, str):
            return user
        if isinstance(user, Mapping):
            return _first_string(user, IDENTITY_KEYS) or ""
        return ""

    @property
    def display_name(self) -> str:
        user = self._claims.get("user")
        if isinstance(user, str):
            return user
        if isinstance(user, Mapping):
            found = _first_string(user, DISPLAY_KEYS)
            if found is not None:
                return found
        return self.identity

    @property
    def claims(self) -> Mapping[str, Any]:
        return self._claims

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"AuthUser is read-only: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"AuthUser is read-only: cannot delete {name!r}")

    # Immutable: a copy is the object itself; pickling rebuilds it from the answer.
    def __copy__(self) -> AuthUser:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> AuthUser:
        return self

    def __reduce__(self) -> tuple[type[AuthUser], tuple[dict[str, Any]]]:
        return (type(self), (thaw(self._claims),))

    def __repr__(self) -> str:
        return f"AuthUser(identity={self.identity!r}, roles={self._roles!r})"


# The slots' own setters, past the read-only __setattr__.
_set_claims = AuthUser._claims.__set__  # type: ignore[attr-defined]
_set_roles = AuthUser._roles.__set__  # type: ignore[attr-defined]


class ReadOnlyCredentials(AuthCredentials):
    """``AuthCredentials`` whose scopes (a tuple) cannot be changed."""

    __slots__ = ("_scopes",)
    _scopes: tuple[str, ...]

    def __init__(self, scopes: Iterable[str] = ()) -> None:
        object.__setattr__(self, "_scopes", tuple(scopes))

    @property
    def scopes(self) -> tuple[str, ...]:  # type: ignore[override]  # read-only, unlike the base's list
        return self._scopes

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"the credentials are read-only: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"the credentials are read-only: cannot delete {name!r}")

    def __copy__(self) -> ReadOnlyCredentials:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> ReadOnlyCredentials:
        return self

    def __reduce__(self) -> tuple[type[ReadOnlyCredentials], tuple[tuple[str, ...]]]:
        return (type(self), (self._scopes,))

    def __repr__(self) -> str:
        return f"ReadOnlyCredentials({self._scopes!r})"


class _Anonymous(UnauthenticatedUser):
    """The caller of a public or internal path: shared by all of them, so read-only."""

    __slots__ = ()

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"the anonymous user is read-only: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"the anonymous user is read-only: cannot delete {name!r}")

    def __reduce__(self) -> str:
        return "ANONYMOUS_USER"


ANONYMOUS_USER = _Anonymous()
# What the guards put into scope["user"] and scope["auth"] on paths that need no token.
ANONYMOUS = (ANONYMOUS_USER, ReadOnlyCredentials())


def build(answer: Mapping[str, Any]) -> tuple[AuthUser, ReadOnlyCredentials]:
    """The identity of a request admitted with ``answer`` (an active
    introspection answer): the user and its credentials, whose scopes are the
    roles followed by the words of the answer's ``"scope"`` member when it is
    a string."""
    user = AuthUser(answer)
    scope = answer.get("scope")
    if isinstance(scope, str):
        return user, ReadOnlyCredentials(user.roles + tuple(scope.split()))
    return user, ReadOnlyCredentials(user.roles)
