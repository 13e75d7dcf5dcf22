// halvo_auth_sdk.keystash: turns a secret's name into its value through the
// provider named by SECRETS_PROVIDER, memoised by functools.lru_cache.
#include "module.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace {

using namespace halvo;

// ---------------------------------------------------------------------------
// The providers: the SECRETS_PROVIDER value that selects each, the module
// function that serves it ("_from_" + value, bound in this order), and for
// the cloud stores, which exist only as stubs, the message they fail with.

struct provider {
    const char* value;
    const char* function;
    const char* doc;          // text signature only: inspect reads it, __doc__ is None
    const char* unavailable;  // a stub's NotImplementedError message; nullptr for a real provider
};
#define HALVO_PROVIDER(value, unavailable) \
    provider { value, "_from_" value, "_from_" value "($module, /, name)\n--\n\n", unavailable }
constexpr provider providers[] = {
    HALVO_PROVIDER("env", nullptr),
    HALVO_PROVIDER("aws", "AWS secret provider not implemented yet"),
    HALVO_PROVIDER("azure", "Azure secret provider not implemented yet"),
    HALVO_PROVIDER("gcp", "GCP secret provider not implemented yet"),
    HALVO_PROVIDER("oracle", "Oracle secret provider not implemented yet"),
};
#undef HALVO_PROVIDER
constexpr std::size_t provider_count = std::size(providers);

#define KEYSTASH_NAMES(X)                           \
    X(os, "os")                                     \
    X(getenv, "getenv")                             \
    X(lower, "lower")                               \
    X(lru_cache, "lru_cache")                       \
    X(SECRETS_PROVIDER, "SECRETS_PROVIDER")         \
    X(env, "env")
HALVO_NAMES(keystash_names, KEYSTASH_NAMES);

// Each provider's value and function name, interned.
struct provider_names {
    std::array<ref, provider_count> value, function;
    void build()
    {
        for (std::size_t i = 0; i < provider_count; ++i) {
            value[i] = intern(providers[i].value);
            function[i] = intern(providers[i].function);
        }
    }
    template <class F>
    void each(F&& f)
    {
        for (ref& r : value) f(r);
        for (ref& r : function) f(r);
    }
};

struct keystash_state {
    state_header header;
    ref globals;  // the module's namespace, where names are looked up at each use
    keystash_names n;
    provider_names p;
    keywords<1> name_parameter, maxsize_keyword;

    auto fields() { return std::tie(globals, name_parameter, maxsize_keyword); }
    auto names() { return std::tie(n, p); }
    void build(PyObject* module);

    ref lookup(PyObject* name) const { return halvo::lookup(globals.get(), name); }
};

keystash_state& state(PyObject* module) { return *module_state_slots<keystash_state>::of(module); }

PyObject* parse_name(keystash_state& st, const char* function, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames)
{
    PyObject* values[1];
    parse_arguments(function, args, static_cast<std::size_t>(nargsf), kwnames, st.name_parameter, values);
    require_exact_str(values[0], "name");
    return values[0];
}

// Return rule: a str or None.
ref checked_text(ref value)
{
    if (value.get() == Py_None || PyUnicode_CheckExact(value.get())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value.get())->tp_name);
    raise_current();
}

template <std::size_t I>
PyObject* provider_function(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        keystash_state& st = state(module);
        PyObject* name = parse_name(st, providers[I].function, args, nargsf, kwnames);
        if constexpr (providers[I].unavailable != nullptr) {
            PyErr_SetString(PyExc_NotImplementedError, providers[I].unavailable);
            raise_current();
        } else {
            ref os = st.lookup(st.n.os.get());
            return checked_text(call_method(os.get(), st.n.getenv.get(), name)).release();
        }
    });
}

// The lookup that the cache wraps; runs only on a cache miss.
PyObject* get_secret(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        keystash_state& st = state(module);
        PyObject* name = parse_name(st, "get_secret", args, nargsf, kwnames);

        ref os = st.lookup(st.n.os.get());
        ref configured = call_method(os.get(), st.n.getenv.get(), st.n.SECRETS_PROVIDER.get(), st.n.env.get());
        ref provider_value = call_method(configured.get(), st.n.lower.get());

        saved_error failure;
        try {
            for (std::size_t i = 0; i < provider_count; ++i) {
                if (!equal(provider_value.get(), st.p.value[i].get())) continue;
                ref fetch = st.lookup(st.p.function[i].get());
                return checked_text(call(fetch.get(), name)).release();
            }
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            failure.fetch();
        }

        if (failure) {
            // The provider failed: fall back to the environment variable of
            // the same name.
            ref os_again = st.lookup(st.n.os.get());
            ref fallback = call_method(os_again.get(), st.n.getenv.get(), name);
            if (truthy(fallback.get())) return fallback.release();
            ref message = ref::steal(PyUnicode_FromFormat("Secret '%U' not found via provider '%S': %S", name,
                                                          provider_value.get(), failure.value()));
            ref error = call(PyExc_Exception, message.get());
            // Raised while the provider's failure is being handled: that
            // failure becomes its context.
            PyException_SetContext(error.get(), Py_NewRef(failure.value()));
            saved_error::of(std::move(error)).restore();
            raise_current();
        }

        ref message = ref::steal(PyUnicode_FromFormat("Unknown SECRETS_PROVIDER '%S'", provider_value.get()));
        PyErr_SetObject(PyExc_Exception, call(PyExc_Exception, message.get()).get());
        raise_current();
    });
}

// A text signature ("name(...)\n--\n\n") lets inspect.signature read the
// parameters of a builtin; __doc__ is what follows it.
constexpr char get_secret_doc[] =
    "get_secret($module, /, name)\n--\n\n"
    "\n"
    "    Universal secret provider supporting:\n"
    "    - Local .env\n"
    "    - AWS Secrets Manager\n"
    "    - Azure Key Vault\n"
    "    - Google Cloud Secret Manager\n"
    "    - Oracle Cloud Vault\n"
    "    ";

// The module's functions: one per provider, in table order, then get_secret.
template <std::size_t... I>
std::array<PyMethodDef, provider_count + 1> function_table(std::index_sequence<I...>)
{
    return {PyMethodDef{providers[I].function, fastcall(provider_function<I>), METH_FASTCALL | METH_KEYWORDS,
                        providers[I].doc}...,
            PyMethodDef{"get_secret", fastcall(get_secret), METH_FASTCALL | METH_KEYWORDS, get_secret_doc}};
}
std::array<PyMethodDef, provider_count + 1> function_defs = function_table(std::make_index_sequence<provider_count>{});

void keystash_state::build(PyObject* module)
{
    globals = ref::borrow(PyModule_GetDict(module));
    n.build();
    p.build();
    name_parameter = keywords<1>::make({"name"});
    maxsize_keyword = keywords<1>::make({"maxsize"});

    ref module_name = ref::steal(PyModule_GetNameObject(module));
    auto native_function = [&](PyMethodDef& def) {
        return ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    };

    bind(module, "os", import_module("os").get());
    bind(module, "lru_cache", import_from(globals.get(), "functools", "lru_cache", 0).get());
    for (std::size_t i = 0; i < provider_count; ++i)
        bind(module, function_defs[i].ml_name, native_function(function_defs[i]).get());

    ref lru_cache = lookup(n.lru_cache.get());
    ref maxsize = integer(128);
    ref decorator = call_kw(lru_cache.get(), {}, maxsize_keyword, {maxsize.get()});
    ref undecorated = native_function(function_defs[provider_count]);
    bind(module, "get_secret", call(decorator.get(), undecorated.get()).get());
}

}  // namespace

HALVO_MODULE(keystash, keystash_state)
