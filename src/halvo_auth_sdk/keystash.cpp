// halvo_auth_sdk.keystash: turns a secret's name into its value through the
// provider named by SECRETS_PROVIDER, memoised by functools.lru_cache.
#include "core.hpp"

namespace {

using namespace halvo;

PyObject* module_dict = nullptr;  // borrowed from the module, which lives for the process

ref name_of(const char* n) { return ref::steal(intern(n)); }  // intern() gives a new reference
ref lookup(PyObject* name) { return halvo::lookup(module_dict, name); }

PyObject* parse_name(const char* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    static PyObject* const names[] = {intern("name")};
    PyObject* values[1];
    parse_arguments(function, args, nargsf, kwnames, names, values);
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

PyObject* from_env(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        PyObject* name = parse_name("_from_env", args, static_cast<std::size_t>(nargsf), kwnames);
        ref os = lookup(HALVO_STR("os"));
        return checked_text(call_method(os.get(), HALVO_STR("getenv"), name)).release();
    });
}

template <const char* Function, const char* Message>
PyObject* unimplemented_provider(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        parse_name(Function, args, static_cast<std::size_t>(nargsf), kwnames);
        PyErr_SetString(PyExc_NotImplementedError, Message);
        raise_current();
    });
}

constexpr char aws_name[] = "_from_aws", aws_message[] = "AWS secret provider not implemented yet";
constexpr char azure_name[] = "_from_azure", azure_message[] = "Azure secret provider not implemented yet";
constexpr char gcp_name[] = "_from_gcp", gcp_message[] = "GCP secret provider not implemented yet";
constexpr char oracle_name[] = "_from_oracle", oracle_message[] = "Oracle secret provider not implemented yet";

struct provider {
    const char* value;
    const char* function;
};
constexpr provider providers[] = {
    {"env", "_from_env"}, {"aws", "_from_aws"}, {"azure", "_from_azure"}, {"gcp", "_from_gcp"}, {"oracle", "_from_oracle"},
};

// The lookup that the cache wraps; runs only on a cache miss.
PyObject* get_secret(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* name = parse_name("get_secret", args, static_cast<std::size_t>(nargsf), kwnames);

        ref os = lookup(HALVO_STR("os"));
        ref configured = call_method(os.get(), HALVO_STR("getenv"), HALVO_STR("SECRETS_PROVIDER"), HALVO_STR("env"));
        ref provider_value = call_method(configured.get(), HALVO_STR("lower"));

        saved_error failure;
        try {
            for (const provider& p : providers) {
                if (!equal(provider_value.get(), name_of(p.value).get())) continue;
                ref fetch = lookup(name_of(p.function).get());
                return checked_text(call(fetch.get(), name)).release();
            }
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            failure.fetch();
        }

        if (failure) {
            // The provider failed: fall back to the environment variable of
            // the same name.
            ref os_again = lookup(HALVO_STR("os"));
            ref fallback = call_method(os_again.get(), HALVO_STR("getenv"), name);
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

#define HALVO_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef function_defs[] = {
    {"_from_env", HALVO_FASTCALL(from_env), METH_FASTCALL | METH_KEYWORDS, "_from_env($module, /, name)\n--\n\n"},
    {"_from_aws", HALVO_FASTCALL((unimplemented_provider<aws_name, aws_message>)), METH_FASTCALL | METH_KEYWORDS, "_from_aws($module, /, name)\n--\n\n"},
    {"_from_azure", HALVO_FASTCALL((unimplemented_provider<azure_name, azure_message>)), METH_FASTCALL | METH_KEYWORDS, "_from_azure($module, /, name)\n--\n\n"},
    {"_from_gcp", HALVO_FASTCALL((unimplemented_provider<gcp_name, gcp_message>)), METH_FASTCALL | METH_KEYWORDS, "_from_gcp($module, /, name)\n--\n\n"},
    {"_from_oracle", HALVO_FASTCALL((unimplemented_provider<oracle_name, oracle_message>)),
     METH_FASTCALL | METH_KEYWORDS, "_from_oracle($module, /, name)\n--\n\n"},
    {"get_secret", HALVO_FASTCALL(get_secret), METH_FASTCALL | METH_KEYWORDS, get_secret_doc},
};

ref native_function(PyObject* module, PyMethodDef& def)
{
    ref module_name = getattr(module, HALVO_STR("__name__"));
    return ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
}

void exec_keystash(PyObject* module)
{
    module_dict = PyModule_GetDict(module);
    PyObject* globals = module_dict;

    bind(module, "os", import_module("os").get());
    bind(module, "lru_cache", import_from(globals, "functools", "lru_cache", 0).get());
    for (std::size_t i = 0; i < 5; ++i) bind(module, function_defs[i].ml_name, native_function(module, function_defs[i]).get());

    ref lru_cache = lookup(HALVO_STR("lru_cache"));
    ref maxsize = integer(128);
    ref decorator = call_kw(lru_cache.get(), {}, HALVO_NAMES("maxsize"), {maxsize.get()});
    ref undecorated = native_function(module, function_defs[5]);
    bind(module, "get_secret", call(decorator.get(), undecorated.get()).get());
}

}  // namespace

HALVO_MODULE(keystash, exec_keystash)
