"""Secret lookup: provider chain, environment fallback, cache, messages."""

from __future__ import annotations

import builtins
import functools
import inspect
import os

import pytest

from halvo_auth_sdk import keystash
from halvo_auth_sdk.keystash import get_secret

SECRET = "HALVO_SERVICE_SECRET"
PROVIDERS = ("_from_env", "_from_aws", "_from_azure", "_from_gcp", "_from_oracle")

DOCSTRING = (
    "\n"
    "    Universal secret provider supporting:\n"
    "    - Local .env\n"
    "    - AWS Secrets Manager\n"
    "    - Azure Key Vault\n"
    "    - Google Cloud Secret Manager\n"
    "    - Oracle Cloud Vault\n"
    "    "
)

STUB_MESSAGES = {
    "aws": "AWS secret provider not implemented yet",
    "azure": "Azure secret provider not implemented yet",
    "gcp": "GCP secret provider not implemented yet",
    "oracle": "Oracle secret provider not implemented yet",
}


# Taken when this file is imported, before any test rebinds (and so reorders)
# the module's attributes.
NAMES_AT_IMPORT = [name for name in vars(keystash) if not name.startswith("__")]


def not_found(provider, name=SECRET):
    return f"Secret '{name}' not found via provider '{provider}': {STUB_MESSAGES[provider]}"


# ---------------------------------------------------------------- module shape


def test_module_names_in_binding_order():
    assert NAMES_AT_IMPORT == ["os", "lru_cache", *PROVIDERS, "get_secret"]
    assert keystash.os is os
    assert keystash.lru_cache is functools.lru_cache


@pytest.mark.parametrize("name", PROVIDERS)
def test_providers_are_native_functions(name):
    function = getattr(keystash, name)
    assert inspect.isbuiltin(function)
    assert function.__name__ == name
    assert function.__module__ == "halvo_auth_sdk.keystash"
    assert function.__doc__ is None


def test_get_secret_is_the_128_entry_cache_around_a_native_function():
    assert get_secret.cache_parameters() == {"maxsize": 128, "typed": False}
    undecorated = get_secret.__wrapped__
    assert inspect.isbuiltin(undecorated)
    assert undecorated.__name__ == get_secret.__name__ == "get_secret"
    assert undecorated.__module__ == get_secret.__module__ == "halvo_auth_sdk.keystash"


def test_docstring_exact():
    assert get_secret.__wrapped__.__doc__ == DOCSTRING
    assert get_secret.__doc__ == DOCSTRING


# ------------------------------------------------------------ provider chain


@pytest.mark.parametrize(
    "provider, value, expected",
    [
        (None, "s3cr3t", "s3cr3t"),  # SECRETS_PROVIDER absent: env
        ("env", "s3cr3t", "s3cr3t"),
        ("ENV", "s3cr3t", "s3cr3t"),
        ("Env", "s3cr3t", "s3cr3t"),
        ("env", None, None),  # unset variable: None, no error
        ("env", "", ""),  # empty variable: "" as it is, no fallback
        ("aws", "from-env", "from-env"),  # cloud stubs fall back to the environment
        ("azure", "from-env", "from-env"),
        ("gcp", "from-env", "from-env"),
        ("ORACLE", "from-env", "from-env"),
    ],
)
def test_lookup_results(env, provider, value, expected):
    if provider is not None:
        env.setenv("SECRETS_PROVIDER", provider)
    if value is not None:
        env.setenv(SECRET, value)
    assert get_secret(SECRET) == expected
    assert get_secret(name=SECRET) == expected


@pytest.mark.parametrize("provider", ["aws", "Azure", "GCP", "oracle"])
@pytest.mark.parametrize("value", [None, ""])
def test_cloud_provider_without_fallback_value(env, provider, value):
    env.setenv("SECRETS_PROVIDER", provider)
    if value is not None:
        env.setenv(SECRET, value)
    with pytest.raises(Exception) as info:
        get_secret(SECRET)
    error = info.value
    assert type(error) is Exception
    assert error.args == (not_found(provider.lower()),)
    # raised while the stub's error was being handled: that error is the context
    assert type(error.__context__) is NotImplementedError
    assert str(error.__context__) == STUB_MESSAGES[provider.lower()]
    assert error.__cause__ is None and not error.__suppress_context__


@pytest.mark.parametrize(
    "provider, message",
    [
        ("", "Unknown SECRETS_PROVIDER ''"),
        (" env", "Unknown SECRETS_PROVIDER ' env'"),  # no trimming
        ("env ", "Unknown SECRETS_PROVIDER 'env '"),
        ("Vault", "Unknown SECRETS_PROVIDER 'vault'"),  # lower-cased in the message
    ],
)
def test_unknown_provider_has_no_fallback(env, provider, message):
    env.setenv("SECRETS_PROVIDER", provider)
    env.setenv(SECRET, "would-be-fallback")
    with pytest.raises(Exception) as info:
        get_secret(SECRET)
    assert type(info.value) is Exception
    assert info.value.args == (message,)
    assert info.value.__context__ is None
    assert get_secret.cache_info().currsize == 0


def test_name_is_inserted_as_given(env):
    env.setenv("SECRETS_PROVIDER", "aws")
    with pytest.raises(Exception, match=r"^Secret 'odd name \{x\}' not found via provider 'aws': "):
        get_secret("odd name {x}")


# ------------------------------------------- providers looked up at each call


def test_provider_is_looked_up_in_the_module_at_call_time(env):
    env.setenv("SECRETS_PROVIDER", "gcp")
    calls = []
    env.setattr(keystash, "_from_gcp", lambda *args: calls.append(args) or "substitute")
    assert get_secret(SECRET) == "substitute"
    assert calls == [(SECRET,)]  # one positional argument


def test_provider_falls_back_to_builtins(env):
    env.delattr(keystash, "_from_env")
    env.setattr(builtins, "_from_env", lambda name: "from-builtins", raising=False)
    assert get_secret(SECRET) == "from-builtins"


def test_missing_provider_is_a_caught_name_error(env):
    # The provider call sits inside the handler: its NameError leads to the fallback.
    env.delattr(keystash, "_from_env")
    env.setenv(SECRET, "fallback")
    assert get_secret(SECRET) == "fallback"
    get_secret.cache_clear()
    env.delenv(SECRET)
    with pytest.raises(Exception) as info:
        get_secret(SECRET)
    assert info.value.args == (
        f"Secret '{SECRET}' not found via provider 'env': name '_from_env' is not defined",
    )
    assert type(info.value.__context__) is NameError


def test_missing_os_is_not_caught(env):
    env.delattr(keystash, "os")
    with pytest.raises(NameError, match=r"^name 'os' is not defined$"):
        get_secret(SECRET)


@pytest.mark.parametrize(
    "result, type_name", [(5, "int"), (b"x", "bytes"), (["a"], "list")]
)
def test_provider_result_must_be_str_or_none(env, result, type_name):
    env.setattr(keystash, "_from_env", lambda name: result)
    with pytest.raises(Exception) as info:
        get_secret(SECRET)
    assert info.value.args == (f"Secret '{SECRET}' not found via provider 'env': Expected str, got {type_name}",)
    assert type(info.value.__context__) is TypeError
    get_secret.cache_clear()
    env.setenv(SECRET, "fallback")
    assert get_secret(SECRET) == "fallback"


def test_base_exceptions_pass_through_untouched(env):
    class Stop(BaseException):
        pass

    def provider(name):
        raise Stop("stop")

    env.setattr(keystash, "_from_aws", provider)
    env.setenv("SECRETS_PROVIDER", "aws")
    env.setenv(SECRET, "fallback-not-used")
    with pytest.raises(Stop):
        get_secret(SECRET)


@pytest.mark.parametrize("provider", ["aws", "azure", "gcp", "oracle"])
def test_cloud_stub_called_directly(provider):
    function = getattr(keystash, "_from_" + provider)
    with pytest.raises(NotImplementedError) as info:
        function(SECRET)
    assert info.value.args == (STUB_MESSAGES[provider],)


def test_from_env_called_directly(env):
    env.setenv("SOME_VARIABLE", "v")
    assert keystash._from_env("SOME_VARIABLE") == "v"
    assert keystash._from_env(name="SOME_VARIABLE") == "v"
    assert keystash._from_env("UNSET_VARIABLE_FOR_TEST") is None


# -------------------------------------------------------------------- cache


def test_none_is_cached_until_cleared(env):
    assert get_secret(SECRET) is None
    env.setenv(SECRET, "late")
    assert get_secret(SECRET) is None
    get_secret.cache_clear()
    assert get_secret(SECRET) == "late"


def test_values_and_provider_are_fixed_at_first_lookup(env):
    env.setenv(SECRET, "first")
    assert get_secret(SECRET) == "first"
    env.setenv(SECRET, "second")
    env.setenv("SECRETS_PROVIDER", "no-such-provider")
    assert get_secret(SECRET) == "first"
    info = get_secret.cache_info()
    assert (info.hits, info.misses, info.currsize) == (1, 1, 1)


def test_failures_are_not_cached(env):
    env.setenv("SECRETS_PROVIDER", "aws")
    for _ in range(2):
        with pytest.raises(Exception):
            get_secret(SECRET)
    assert get_secret.cache_info().currsize == 0
    assert get_secret.cache_info().misses == 2
    env.setenv(SECRET, "now-set")
    assert get_secret(SECRET) == "now-set"


def test_positional_and_keyword_calls_are_two_entries(env):
    env.setenv(SECRET, "a")
    assert get_secret(SECRET) == "a"
    env.setenv(SECRET, "b")
    assert get_secret(name=SECRET) == "b"
    assert get_secret(SECRET) == "a"
    info = get_secret.cache_info()
    assert (info.hits, info.misses, info.currsize) == (1, 2, 2)


def test_least_recently_used_entry_is_evicted_after_128(env):
    names = [f"HALVO_TEST_SECRET_{i}" for i in range(129)]
    for name in names:
        assert get_secret(name) is None
    assert get_secret.cache_info().currsize == 128
    env.setenv(names[0], "fresh")
    env.setenv(names[128], "stale")
    assert get_secret(names[128]) is None  # still cached
    assert get_secret(names[0]) == "fresh"  # evicted, looked up again


def test_unhashable_argument_is_refused_by_the_cache(env):
    with pytest.raises(TypeError, match=r"^unhashable type: 'list'$"):
        get_secret([])
    assert get_secret.cache_info().currsize == 0


# ------------------------------------------------------------ argument errors


class MyStr(str):
    pass


ARGUMENT_ERRORS = [
    ((), {}, "{f}() takes exactly 1 positional argument (0 given)"),
    (("a", "b"), {}, "{f}() takes exactly 1 positional argument (2 given)"),
    (("a", "b", "c"), {}, "{f}() takes exactly 1 positional argument (3 given)"),
    ((), {"x": "a"}, "{f}() got an unexpected keyword argument 'x'"),
    (("a",), {"x": "a"}, "{f}() got an unexpected keyword argument 'x'"),
    (("a",), {"name": "b"}, "{f}() got multiple values for keyword argument 'name'"),
    ((None,), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((), {"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((5,), {}, "Argument 'name' has incorrect type (expected str, got int)"),
    ((b"HALVO",), {}, "Argument 'name' has incorrect type (expected str, got bytes)"),
]


@pytest.mark.parametrize("function_name", ["get_secret", *PROVIDERS])
@pytest.mark.parametrize("args, kwargs, template", ARGUMENT_ERRORS)
def test_argument_errors(env, function_name, args, kwargs, template):
    function = getattr(keystash, function_name)
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == template.format(f=function_name)
    assert get_secret.cache_info().currsize == 0


@pytest.mark.parametrize("function_name", ["get_secret", *PROVIDERS])
def test_str_subclass_is_refused_with_advice(env, function_name):
    function = getattr(keystash, function_name)
    with pytest.raises(TypeError) as info:
        function(MyStr(SECRET))
    message = str(info.value)
    prefix = "Argument 'name' has incorrect type (expected str, got MyStr). "
    assert message.startswith(prefix)
    assert message[len(prefix):].strip()  # followed by a sentence of advice
