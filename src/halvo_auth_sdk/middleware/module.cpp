// add_central_auth(app): the installation on one application (its settings,
// the internal router, the start-up handler, the HTTP guard, the websocket
// guard and the lifespan wrapper); and the module's exec step: names, types,
// the callables taken at import.
#include "middleware.hpp"

#include <structmember.h>

namespace halvo::middleware {

// Returns the installation data only when o is exactly this module's scope type and its app is
// still set; a scope whose fields were emptied by the garbage collector raises RuntimeError
// instead of handing out empty references.
scope_data& scope_of(PyObject* o)
{
    if (!o || Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(state_of(o).scope_type.get()) ||
        !scope_object::of(o).app) {
        PyErr_SetString(PyExc_RuntimeError, "add_central_auth: the installation was cleared by the garbage collector");
        raise_current();
    }
    return scope_object::of(o);
}

namespace {

// The new scope holds only its own reference to app; add_central_auth fills in the settings and
// the internal routes afterwards.
ref new_scope(middleware_state& st, PyObject* app)
{
    return scope_object::create(reinterpret_cast<PyTypeObject*>(st.scope_type.get()),
                                [&](scope_data& s) { s.app = ref::borrow(app); });
}

// ---------------------------------------------------------------------------
// add_central_auth(app)

// Includes the internal router so that its endpoint comes before the
// application's own routes: included after a catch-all route that was
// declared first ("/{collection}/{item}"), GET /__halvo__/routes would be
// routed to the catch-all, past the guard. Applications without a router
// list of their own get the plain include_router call.
void include_first(middleware_state& st, PyObject* app, PyObject* router)
{
    ref app_router = getattr_or(app, st.n.router.get(), ref());
    ref routes = app_router ? getattr_or(app_router.get(), st.n.routes.get(), ref()) : ref();
    // before is -1 when the application has no router, or its routes are not a list; in that case
    // the plain include_router result stands and nothing is moved.
    Py_ssize_t before = routes && PyList_Check(routes.get()) ? PyList_GET_SIZE(routes.get()) : -1;
    call_method(app, st.n.include_router.get(), router);
    if (before < 0) return;
    // routes is still the same list object, so its growth is exactly what include_router appended.
    Py_ssize_t after = PyList_GET_SIZE(routes.get());
    if (after <= before) return;
    // Moves the appended slice to the front in its original order; for example, [A, B] grows to
    // [A, B, R1], so before=2 and after=3, the slice [R1] is cut out and then reinserted at index
    // 0, giving [R1, A, B].
    ref included = ref::steal(PyList_GetSlice(routes.get(), before, after));
    if (PyList_SetSlice(routes.get(), before, after, nullptr) < 0) raise_current();
    if (PyList_SetSlice(routes.get(), 0, 0, included.get()) < 0) raise_current();
}

PyObject* add_central_auth(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = *module_state_slots<middleware_state>::of(module);
        PyObject* values[1];
        // app may be passed positionally or as the keyword app, because kw_app names the one
        // parameter.
        parse_arguments("add_central_auth", args, static_cast<std::size_t>(nargsf), kwnames, st.kw_app, values);
        PyObject* app = values[0];

        ref scope = new_scope(st, app);
        scope_data& s = scope_object::of(scope.get());
        auto setting = [&](PyObject* variable) {
            // os is looked up in the module globals on each call, so the variables are read once
            // per installation; a later change to the environment does not reach this scope, and
            // unset variables come back as None.
            return call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), variable);
        };
        s.introspect_url = setting(st.n.AUTH_INTROSPECT_URL.get());
        s.login_url = setting(st.n.AUTH_LOGIN_URL.get());
        s.client_id = setting(st.n.HALVO_CLIENT_ID.get());
        s.client_secret = setting(st.n.HALVO_CLIENT_SECRET.get());
        // Without them browsers are sent to a login page called "None" and
        // every introspection fails.
        warn_unset_settings({s.introspect_url.get(), s.login_url.get(), s.client_id.get(), s.client_secret.get()},
                            "add_central_auth: environment variables not set: ", false,
                            "the guard refuses the requests that need them until they are set");

        ref router = st.lookup(st.n.halvo_routes_router.get());
        // The internal routes are taken from the router before it is included, and they are kept
        // on the scope so the guard can tell its own endpoint apart.
        s.internal_routes = internal_routes(st.guard, router.get());
        include_first(st, app, router.get());

        // Applications without start-up events run the start-up from the
        // wrapped lifespan alone.
        ref on_event = getattr_or(app, st.n.on_event.get(), ref());
        if (on_event) {
            // on_event("startup") returns a decorator; calling it with the bootstrap function
            // registers that function as a start-up handler bound to this scope.
            ref on_startup = call(on_event.get(), st.n.startup.get());
            ref halvo_bootstrap =
                new_function(st.rt, st.n.bootstrap_name.get(), st.n.bootstrap_qualname.get(), st.n.module_name.get(),
                             st.bootstrap_code.get(), nullptr, new_bootstrap_call, scope.get());
            call(on_startup.get(), halvo_bootstrap.get());
        }

        // app.middleware("http") returns a decorator, and passing it the guard function puts the
        // guard in front of every HTTP request.
        ref middleware = call_method(app, st.n.middleware.get(), st.n.http.get());
        ref central_auth = new_function(st.rt, st.n.guard_name.get(), st.n.guard_qualname.get(),
                                        st.n.module_name.get(), st.guard_code.get(), nullptr, new_guard_call,
                                        scope.get());
        call(middleware.get(), central_auth.get());

        ref add_middleware = getattr_or(app, st.n.add_middleware.get(), ref());
        // Only the type and the scope are registered here; the application builds
        // websocket_guard(app=next, auth=scope) itself when it starts.
        if (add_middleware) call_kw(add_middleware.get(), {st.websocket_guard_type.get()}, st.kw_auth, {scope.get()});

        // The lifespan is wrapped last, after every other piece has been attached to the scope.
        wrap_lifespan(st, app, scope.get());
        Py_RETURN_NONE;
    });
}

// The docstring's first line gives the signature "app" to introspection, with $module hidden.
PyMethodDef add_central_auth_def = {"add_central_auth", fastcall(add_central_auth), METH_FASTCALL | METH_KEYWORDS,
                                    "add_central_auth($module, /, app)\n--\n\n"};

// ---------------------------------------------------------------------------
// Types and exec.

PyMemberDef lifespan_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(lifespan_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
// __aenter__ and __aexit__ make a session usable with async with.
PyMethodDef session_methods[] = {{"__aenter__", session_aenter, METH_NOARGS, nullptr},
                                 {"__aexit__", fastcall(session_aexit), METH_FASTCALL, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};
PyMemberDef websocket_guard_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(websocket_guard_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// Order matters: lookup reads globals, rt and the code objects need the names in n, and
// router_path_rule needs guard to be built first.
void middleware_state::build(PyObject* module)
{
    globals = ref::borrow(PyModule_GetDict(module));
    n.build();
    route.build();
    rt.build(module, header,
             {"halvo_auth_sdk.middleware.coroutine_function", "halvo_auth_sdk.middleware.coroutine",
              "halvo_auth_sdk.middleware.coroutine_wrapper"});
    print = lookup(n.print.get());

    // Passing no instantiable flag, unlike websocket_guard, means scopes come only from
    // add_central_auth.
    scope_type = new_gc_type<scope_data>(module, "halvo_auth_sdk.middleware.CentralAuthScope", 0,
                                         {});
    // tp_call is set to PyVectorcall_Call, so ordinary calls go through the vectorcall pointer at
    // the offset that __vectorcalloffset__ publishes.
    lifespan_type = new_gc_type<lifespan_data>(module, "halvo_auth_sdk.middleware.halvo_lifespan",
                                               Py_TPFLAGS_HAVE_VECTORCALL,
                                               {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                                {Py_tp_members, lifespan_members}});
    session_type = new_gc_type<session_data>(module, "halvo_auth_sdk.middleware.halvo_lifespan_session", 0,
                                             {{Py_tp_methods, session_methods}});
    // Built by the application when it starts, so instantiable.
    websocket_guard_type = new_gc_type<websocket_guard_data>(
        module, "halvo_auth_sdk.middleware.websocket_guard", Py_TPFLAGS_HAVE_VECTORCALL,
        {{Py_tp_new, reinterpret_cast<void*>(websocket_guard_new)},
         {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
         {Py_tp_members, websocket_guard_members}},
        /*instantiable=*/true);

    // The bootstrap code takes 0 arguments; the guard code takes 2 (request, call_next), which
    // matches how HTTP middleware is called.
    bootstrap_code = make_code(rt, "halvo_auth_sdk/middleware/lifespan.cpp", n.bootstrap_name.get(),
                               n.bootstrap_qualname.get(), 0,
                               {"route", "path", "methods", "m", "e", "SERVICE_NAME", "SERVICE_BASE_URL",
                                "AUTH_REGISTER_URL", "HALVO_SECRET", "client", "resp"});
    guard_code = make_code(rt, "halvo_auth_sdk/middleware/guard.cpp", n.guard_name.get(), n.guard_qualname.get(),
                           2,
                           {"request", "call_next", "path", "token", "auth", "client", "res", "data"});

    guard.build();
    identity.build();
    registration_prefixes = ref::steal(Py_BuildValue("(sss)", "/docs", "/openapi", "/__halvo__"));
    // Copies the guard's built-in public paths into a tuple of str in the same order;
    // PyTuple_SET_ITEM takes over the reference that release hands it.
    default_public_paths = ref::steal(PyTuple_New(std::size(guard::default_public_paths)));
    {
        Py_ssize_t i = 0;
        for (std::string_view p : guard::default_public_paths)
            PyTuple_SET_ITEM(default_public_paths.get(), i++,
                             ref::steal(PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()))).release());
    }
    // The keyword-name tuples are built once here and reused by every keyword call the middleware
    // makes.
    kw_status_code = keywords<1>::make({"status_code"});
    kw_timeout = keywords<1>::make({"timeout"});
    kw_headers = keywords<1>::make({"headers"});
    kw_auth = keywords<1>::make({"auth"});
    kw_app = keywords<1>::make({"app"});
    kw_file = keywords<1>::make({"file"});
    kw_params_headers = keywords<2>::make({"params", "headers"});
    kw_timeout_verify = keywords<2>::make({"timeout", "verify"});
    kw_request_call_next = keywords<2>::make({"request", "call_next"});

    // The imports run while the module executes, so if fastapi, httpx or the sibling modules are
    // missing, importing this module fails.
    PyObject* module_dict = globals.get();
    {
        ref fromlist = ref::steal(Py_BuildValue("(ss)", "FastAPI", "Request"));
        ref fastapi = ref::steal(PyImport_ImportModuleLevel("fastapi", module_dict, nullptr, fromlist.get(), 0));
        for (const char* name : {"FastAPI", "Request"}) bind(module, name, getattr(fastapi.get(), text(name).get()).get());
    }
    {
        ref fromlist = ref::steal(Py_BuildValue("(ss)", "RedirectResponse", "JSONResponse"));
        ref responses =
            ref::steal(PyImport_ImportModuleLevel("fastapi.responses", module_dict, nullptr, fromlist.get(), 0));
        for (const char* name : {"RedirectResponse", "JSONResponse"})
            bind(module, name, getattr(responses.get(), text(name).get()).get());
    }
    bind(module, "get_secret", import_from(module_dict, "keystash", "get_secret", 1).get());
    bind(module, "halvo_routes_router", import_from(module_dict, "halvo_routes", "router", 1).get());
    bind(module, "httpx", import_module("httpx").get());
    bind(module, "os", import_module("os").get());
    // The route-path rule is derived from the guard that was built just above.
    get_route_path = router_path_rule(guard);
    // REGISTERED_ROUTES starts as an empty list that is shared through the module globals.
    bind(module, "REGISTERED_ROUTES", ref::steal(PyList_New(0)).get());
    bind(module, "add_central_auth",
         ref::steal(PyCFunction_NewEx(&add_central_auth_def, module, n.module_name.get())).get());
}

}  // namespace halvo::middleware

HALVO_MODULE(middleware, halvo::middleware::middleware_state)
