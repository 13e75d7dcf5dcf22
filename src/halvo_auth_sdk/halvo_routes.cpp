// halvo_auth_sdk.halvo_routes: the router with the hidden, secret-protected
// endpoint GET "/__halvo__/routes" through which the central service reads
// the host application's routes.
#include "guard_support.hpp"
#include "native_types.hpp"
#include "routes.hpp"

namespace {

using namespace halvo;

#define HALVO_ROUTES_NAMES(X)                                   \
    X(get_secret, "get_secret")                                 \
    X(HALVO_SERVICE_SECRET, "HALVO_SERVICE_SECRET")             \
    X(headers, "headers")                                       \
    X(get, "get")                                               \
    X(secret_header, "X-Halvo-Service-Secret")                  \
    X(HTTPException, "HTTPException")                           \
    X(Forbidden, "Forbidden")                                   \
    X(app, "app")                                               \
    X(routes, "routes")                                         \
    X(APIRouter, "APIRouter")                                   \
    X(Request, "Request")                                       \
    X(request, "request")                                       \
    X(endpoint_path, "/__halvo__/routes")                       \
    X(halvo_internal_routes, "halvo_internal_routes")           \
    X(module_name, "halvo_auth_sdk.halvo_routes")
HALVO_NAMES(routes_module_names, HALVO_ROUTES_NAMES);

// Module state of halvo_routes, filled by build() at import: fields() gathers the references it
// holds, including the runtime's, and names() the name tables that build() makes before anything
// else uses them.
struct routes_state {
    state_header header;
    ref globals;  // the module's namespace, where names are looked up at each use
    runtime rt;
    routes_module_names n;
    route_names route;
    // Private helpers taken at import; not module attributes.
    guard_support guard;    // the secret check both installs share
    ref sort_key;           // operator.itemgetter("path", "method")
    ref internal_prefixes;  // the path prefixes the listing leaves out
    keywords<2> refusal_fields;
    keywords<1> sort_by, include_in_schema, request_parameter;

    auto fields()
    {
        return std::tuple_cat(std::tie(globals, guard, sort_key, internal_prefixes, refusal_fields, sort_by,
                                       include_in_schema, request_parameter),
                              rt.fields());
    }
    auto names() { return std::tie(n, route, rt.names, guard.names); }
    void build(PyObject* module);

    ref lookup(PyObject* name) const { return halvo::lookup(globals.get(), name); }
};

routes_state& state_of(PyObject* o) { return *static_cast<routes_state*>(PyType_GetModuleState(Py_TYPE(o))); }

struct routes_call : record<routes_call> {
    routes_state* st = nullptr;  // lives as long as the coroutine's type
    ref request;
    auto fields() { return std::tie(request); }
};

// The body of the endpoint's coroutine: it checks the secret before touching the application, so a
// refused caller learns nothing about the routes. An expected secret that is falsy refuses every
// caller, whatever header is sent. It finishes without awaiting anything.
body list_routes(routes_call& f)
{
    routes_state& st = *f.st;
    PyObject* request = f.request.get();

    ref get_secret = st.lookup(st.n.get_secret.get());
    ref expected = call(get_secret.get(), st.n.HALVO_SERVICE_SECRET.get());
    ref headers = getattr(request, st.n.headers.get());
    // The header is asked for through the request's headers mapping with get(), so a missing
    // header gives that mapping's default, not an error.
    ref received = call_method(headers.get(), st.n.get.get(), st.n.secret_header.get());
    if (!truthy(expected.get()) || !secret_matches(st.guard, expected.get(), received.get())) {
        ref http_exception = st.lookup(st.n.HTTPException.get());
        ref status = integer(403);
        // Builds HTTPException(status_code=403, detail="Forbidden"), with the class found in the
        // module's namespace at each call.
        ref refusal = call_kw(http_exception.get(), {}, st.refusal_fields, {status.get(), st.n.Forbidden.get()});
        // Raises the instance itself, under its own type, so the framework answers with the 403 it
        // carries.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.get())), refusal.get());
        raise_current();
    }

    ref app = getattr(request, st.n.app.get());
    ref routes = getattr(app.get(), st.n.routes.get());
    // Route records of request.app.routes, sorted by path and then method, without those under the
    // internal prefixes.
    co_return sorted_route_records(st.route, routes.get(), st.internal_prefixes.get(), st.sort_key.get(), st.sort_by);
}

// The call entry of the endpoint function: parse_arguments takes the single parameter "request",
// by position or by keyword. The frame keeps its own reference to the request and a pointer to the
// module state for the coroutine.
PyObject* new_routes_call(PyObject* function, PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        routes_state& st = state_of(function);
        PyObject* values[1];
        parse_arguments("halvo_internal_routes", args, nargsf, kwnames, st.request_parameter, values);
        auto frame = std::make_unique<routes_call>();
        frame->st = &st;
        frame->request = ref::borrow(values[0]);
        return start_coroutine(st.rt, function, function_name(function), function_qualname(function), list_routes,
                               std::move(frame));
    });
}

void routes_state::build(PyObject* module)
{
    // A borrowed view of the module's own dict, so names bound below are the ones later lookups
    // find.
    globals = ref::borrow(PyModule_GetDict(module));
    n.build();
    route.build();
    rt.build(module, header,
             {"halvo_auth_sdk.halvo_routes.coroutine_function", "halvo_auth_sdk.halvo_routes.coroutine",
              "halvo_auth_sdk.halvo_routes.coroutine_wrapper"});
    guard.build();
    sort_key = call(getattr(import_module("operator").get(), text("itemgetter").get()).get(), route.path.get(),
                    route.method.get());
    internal_prefixes = ref::steal(Py_BuildValue("(ssss)", "/__halvo__", "/openapi", "/docs", "/redoc"));
    refusal_fields = keywords<2>::make({"status_code", "detail"});
    sort_by = keywords<1>::make({"key"});
    include_in_schema = keywords<1>::make({"include_in_schema"});
    request_parameter = keywords<1>::make({"request"});

    {
        // The equivalent of "from fastapi import APIRouter, Request, HTTPException" (level 0:
        // absolute).
        ref fromlist = ref::steal(Py_BuildValue("(sss)", "APIRouter", "Request", "HTTPException"));
        ref fastapi = ref::steal(PyImport_ImportModuleLevel("fastapi", globals.get(), nullptr, fromlist.get(), 0));
        for (const char* name : {"APIRouter", "Request", "HTTPException"})
            bind(module, name, getattr(fastapi.get(), text(name).get()).get());
    }
    // A relative import (level 1) of get_secret from keystash, judged from the package in globals.
    bind(module, "get_secret", import_from(globals.get(), "keystash", "get_secret", 1).get());

    // Must come after the binds above: APIRouter is read back from the module's namespace.
    ref router = call(lookup(n.APIRouter.get()).get());
    bind(module, "router", router.get());
    // The decorator of router.get("/__halvo__/routes", include_in_schema=False), which keeps the
    // endpoint out of the OpenAPI document.
    ref decorator = call_kw(getattr(router.get(), n.get.get()).get(), {n.endpoint_path.get()}, include_in_schema,
                            {Py_False});

    PyObject* name = n.halvo_internal_routes.get();
    // One parameter named "request", annotated with Request just below, so the framework passes
    // the incoming Request object to the endpoint.
    ref code = make_code(rt, "halvo_auth_sdk/halvo_routes.cpp", name, name, 1, {"request"});
    ref annotations = dict({{n.request.get(), lookup(n.Request.get()).get()}});
    ref endpoint = new_function(rt, name, name, n.module_name.get(), code.get(), annotations.get(), new_routes_call,
                                nullptr);
    // Applying the decorator registers the endpoint on the router; what it returns is bound as
    // halvo_internal_routes.
    bind(module, "halvo_internal_routes", call(decorator.get(), endpoint.get()).get());
}

}  // namespace

HALVO_MODULE(halvo_routes, routes_state)
