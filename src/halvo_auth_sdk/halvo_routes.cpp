// halvo_auth_sdk.halvo_routes: the router with the hidden, secret-protected
// endpoint GET "/__halvo__/routes" through which the central service reads
// the host application's routes.
#include "coroutine.hpp"
#include "routes.hpp"

namespace {

using namespace halvo;

constexpr const char* module_name = "halvo_auth_sdk.halvo_routes";

PyObject* module_dict = nullptr;  // borrowed; the module lives for the process
// Private helpers taken once at import; not module attributes.
PyObject* compare_digest = nullptr;  // hmac.compare_digest
PyObject* sort_key = nullptr;        // operator.itemgetter("path", "method")

ref lookup(PyObject* name) { return halvo::lookup(module_dict, name); }

// The secret the caller presented, compared in constant time over the UTF-8
// bytes of both values.
bool secret_matches(PyObject* expected, PyObject* received)
{
    if (received == Py_None) return false;
    if (!PyUnicode_CheckExact(expected) || !PyUnicode_CheckExact(received)) return equal(expected, received);
    ref a = ref::steal(PyUnicode_AsEncodedString(expected, "utf-8", "surrogatepass"));
    ref b = ref::steal(PyUnicode_AsEncodedString(received, "utf-8", "surrogatepass"));
    return truthy(call(compare_digest, a.get(), b.get()).get());
}

struct routes_call : record<routes_call> {
    ref request;
    auto fields() { return std::tie(request); }
};

body list_routes(routes_call& call_frame)
{
    PyObject* request = call_frame.request.get();

    ref get_secret = lookup(HALVO_STR("get_secret"));
    ref expected = call(get_secret.get(), HALVO_STR("HALVO_SERVICE_SECRET"));
    ref headers = getattr(request, HALVO_STR("headers"));
    ref received = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("X-Halvo-Service-Secret"));
    if (!truthy(expected.get()) || !secret_matches(expected.get(), received.get())) {
        ref http_exception = lookup(HALVO_STR("HTTPException"));
        ref status = integer(403);
        ref refusal = call_kw(http_exception.get(), {}, HALVO_NAMES("status_code", "detail"),
                              {status.get(), HALVO_STR("Forbidden")});
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.get())), refusal.get());
        raise_current();
    }

    static PyObject* const internal_prefixes =
        ref::steal(Py_BuildValue("(ssss)", "/__halvo__", "/openapi", "/docs", "/redoc")).release();

    ref records = ref::steal(PyList_New(0));
    ref app = getattr(request, HALVO_STR("app"));
    ref routes = getattr(app.get(), HALVO_STR("routes"));
    for_each_route_record(
        routes.get(), internal_prefixes,
        [&](PyObject* entry) {
            if (PyList_Append(records.get(), entry) < 0) raise_current();
        },
        [] { raise_current(); });

    PyObject* sort_argv[] = {records.get(), sort_key};
    ref sorted = ref::steal(
        PyObject_VectorcallMethod(HALVO_STR("sort"), sort_argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, HALVO_NAMES("key")));
    co_return records;
}

PyObject* new_routes_call(PyObject* function, PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        static PyObject* const names[] = {intern("request")};
        PyObject* values[1];
        parse_arguments("halvo_internal_routes", args, nargsf, kwnames, names, values);
        auto frame = std::make_unique<routes_call>();
        frame->request = ref::borrow(values[0]);
        auto* f = reinterpret_cast<function_object*>(function);
        return start_coroutine(function, f->name, f->qualname, list_routes, std::move(frame));
    });
}

void exec_halvo_routes(PyObject* module)
{
    module_dict = PyModule_GetDict(module);
    create_native_types(module, module_name);
    compare_digest = getattr(import_module("hmac").get(), HALVO_STR("compare_digest")).release();
    sort_key = call(getattr(import_module("operator").get(), HALVO_STR("itemgetter")).get(), HALVO_STR("path"),
                    HALVO_STR("method"))
                   .release();

    {
        ref fromlist = ref::steal(Py_BuildValue("(sss)", "APIRouter", "Request", "HTTPException"));
        ref fastapi = ref::steal(PyImport_ImportModuleLevel("fastapi", module_dict, nullptr, fromlist.get(), 0));
        for (const char* name : {"APIRouter", "Request", "HTTPException"}) bind(module, name, getattr(fastapi.get(), text(name).get()).get());
    }
    bind(module, "get_secret", import_from(module_dict, "keystash", "get_secret", 1).get());

    ref router = call(lookup(HALVO_STR("APIRouter")).get());
    bind(module, "router", router.get());
    ref decorator = call_kw(getattr(router.get(), HALVO_STR("get")).get(), {HALVO_STR("/__halvo__/routes")},
                            HALVO_NAMES("include_in_schema"), {Py_False});

    PyObject* name = intern("halvo_internal_routes");
    ref code = make_code("halvo_auth_sdk/halvo_routes.cpp", name, name, 1, {"request"});
    ref annotations = dict({{HALVO_STR("request"), lookup(HALVO_STR("Request")).get()}});
    ref endpoint = new_function(name, name, HALVO_STR(module_name), code.get(), annotations.get(), new_routes_call, nullptr);
    bind(module, "halvo_internal_routes", call(decorator.get(), endpoint.get()).get());
}

}  // namespace

HALVO_MODULE(halvo_routes, exec_halvo_routes)
