// The module's exec step: names, types, the callables taken at import and
// the answers prepared once; and the module definition.
#include "asgi.hpp"

#include <structmember.h>

namespace halvo::asgi {

// Every getter and method below reaches the middleware's fields through this function. It treats
// an empty app as the sign of a cleared object and passes that to refuse_if_cleared before handing
// the fields out.
middleware_data& live_middleware(PyObject* o)
{
    middleware_data& self = middleware_object::of(o);
    refuse_if_cleared(!self.app, "CentralAuthMiddleware");
    return self;
}

namespace {

PyObject* get_app(PyObject* o, void*)
{
    // The body runs under entry, which gives back nullptr on failure, as Python's getter protocol
    // expects. The stored object itself is handed out, not a copy.
    return entry<PyObject*>(nullptr, [&] { return ref::borrow(live_middleware(o).app.get()).release(); });
}

PyObject* get_engine(PyObject* o, void*)
{
    return entry<PyObject*>(nullptr, [&] { return ref::borrow(live_middleware(o).engine.get()).release(); });
}

PyObject* get_registration(PyObject* o, void*)
{
    // registration_dict builds a fresh dict at each read, so a caller may change the result
    // without touching the middleware's state.
    return entry<PyObject*>(nullptr, [&] { return registration_dict(live_middleware(o)).release(); });
}

// There are only getters and no setters, so all three attributes are read-only from Python. The
// all-null entry ends the table.
PyGetSetDef middleware_getset[] = {
    {"app", get_app, nullptr, "The wrapped ASGI application.", nullptr},
    {"registration", get_registration, nullptr,
     "Where the registration with the central service stands (a new dict at each read): state, attempts, "
     "registered_at, retrying_since, last_error.",
     nullptr},
    {"engine", get_engine, nullptr,
     "The introspection engine, or None when the introspection settings are incomplete.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A type built from slots reports where its vectorcall pointer and weakref list live through these
// two read-only members. Without the first, calls would not take the fast path; without the
// second, the middleware could not be weakly referenced.
PyMemberDef middleware_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(middleware_data, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(middleware_data, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The METH_NOARGS and METH_O flags must match the C signatures of middleware_stats (self, unused)
// and middleware_wrap (self, app).
PyMethodDef middleware_methods[] = {
    {"stats", middleware_stats, METH_NOARGS,
     "stats($self, /)\n--\n\nRequests decided since the guard was built, by outcome."},
    {"_wrap", middleware_wrap, METH_O,
     "_wrap($self, app, /)\n--\n\nWrap `app` from now on (install() builds the guard before the framework "
     "builds its middleware stack); returns the guard."},
    {nullptr, nullptr, 0, nullptr}};

// The send wrapper exposes only its vectorcall offset, so it gets no weakref list.
PyMemberDef send_wrapper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(send_wrapper_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The text shown by help(); the signature line here must be kept in step with the keywords that
// middleware_new parses.
const char middleware_doc[] =
    "CentralAuthMiddleware(app, *, introspect_url=None, login_url=None, client_id=None, "
    "client_secret=None, register_url=None, service_name=None, service_base_url=None, "
    "service_secret=None, public_paths=('/health', '/docs', '/openapi.json'), timeout=3.0, "
    "cache_ttl=0, cache_size=10000, max_introspections=100, trusted_origins=(), register=True, "
    "shared_cache=None, register_interval=None, breaker_threshold=5, breaker_cooldown=5.0, stale_if_error=0, "
    "negative_ttl=0, registry=<the global registry>, tracing=False)\n\n"
    "Guards every HTTP request and websocket handshake of `app` with the central authentication "
    "service, answers the internal routes and revocation endpoints and registers the service at start-up.";

// Test hook for the cookie rule: the value of cookie `name` in a Cookie
// header, or None.
PyObject* cookie_value(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    // Argument errors are raised inside the entry body, so they surface as ordinary TypeErrors.
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        // The exact count is checked first, so args[0] and args[1] below always exist.
        if (nargs != 2) raise_argument_count("_cookie_value", 2, nargs);
        for (Py_ssize_t i = 0; i < 2; ++i)
            if (!PyBytes_Check(args[i])) {
                PyErr_SetString(PyExc_TypeError, "_cookie_value() takes two bytes arguments");
                raise_current();
            }
        // The view borrows the bytes' own buffer without copying; it stays valid only while the
        // argument objects are alive, which covers this call.
        auto view = [](PyObject* b) {
            return std::string_view(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
        };
        std::optional<std::string> value = guard::parse_cookie(view(args[0]), view(args[1]));
        // An absent cookie becomes None. A present but empty value still comes back as b"".
        if (!value) Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
    });
}

// The detail text is spliced in without JSON escaping, so it must be plain text without quotes or
// backslashes, as every caller here passes. For example, "Unauthorized" gives the body
// {"detail":"Unauthorized"}, which is 25 bytes, and the header ("content-length", "25").
prepared_answer prepared_json(const char* detail)
{
    std::string body = std::string("{\"detail\":\"") + detail + "\"}";
    prepared_answer a;
    a.body = ref::steal(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
    // Both halves of the tuple are bytes, the header form ASGI expects. The length is computed
    // from the same string as the body, so the two cannot disagree.
    a.length = ref::steal(Py_BuildValue("(yy)", "content-length", std::to_string(body.size()).c_str()));
    return a;
}

// The same (bytes, bytes) tuple shape as the prepared content-length header, built once at import
// and reused for every response.
ref header_pair(const char* name, const char* value) { return ref::steal(Py_BuildValue("(yy)", name, value)); }

// The module is imported at every call; callers use it only during build, so each lookup happens
// once per module load.
ref attribute_of(const char* module, PyObject* name)
{
    ref m = import_module(module);
    return getattr(m.get(), name);
}

// This must run after st.n, st.imports and st.rt are built, since it reads the call names, the
// module name and the runtime.
void build_types(asgi_state& st, PyObject* module)
{
    // Py_tp_call is routed to PyVectorcall_Call, so a plain call from Python and a vectorcall both
    // end in the vectorcall pointer that middleware_new stores in each instance.
    st.middleware_type = new_gc_type<middleware_data>(module, "halvo_auth_sdk.asgi.CentralAuthMiddleware",
                                                      Py_TPFLAGS_HAVE_VECTORCALL,
                                                      {{Py_tp_new, reinterpret_cast<void*>(middleware_new)},
                                                       {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                                       {Py_tp_members, middleware_members},
                                                       {Py_tp_methods, middleware_methods},
                                                       {Py_tp_getset, middleware_getset},
                                                       {Py_tp_doc, const_cast<char*>(middleware_doc)}},
                                                      true);
    // A code object with the four ASGI call parameters gives the function built below a real
    // signature and a filename in tracebacks.
    ref code = make_code(st.rt, "halvo_auth_sdk/asgi/dispatch.cpp", st.n.call_name.get(), st.n.call_qualname.get(),
                         4, {"self", "scope", "receive", "send"});
    ref call_function = new_function(st.rt, st.n.call_name.get(), st.n.call_qualname.get(),
                                     st.imports.module_name.get(), code.get(), nullptr, bound_call, module);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st.middleware_type.get());
    // The function is written straight into the type's dict after creation. PyType_Modified must
    // follow, or the type's attribute cache could keep serving the lookup made before the write.
    if (PyDict_SetItem(type->tp_dict, st.n.call_name.get(), call_function.get()) < 0) raise_current();
    PyType_Modified(type);

    // The lifespan send wrapper gets no Py_tp_new here; its instances are expected to be created
    // from C, with calls again going through the vectorcall slot.
    st.send_wrapper_type = new_gc_type<send_wrapper_data>(
        module, "halvo_auth_sdk.asgi.lifespan_send", Py_TPFLAGS_HAVE_VECTORCALL,
        {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)}, {Py_tp_members, send_wrapper_members}});
}

}  // namespace

PyMethodDef module_methods[] = {
    {"_cookie_value", fastcall(cookie_value), METH_FASTCALL,
     "_cookie_value(header, name, /)\n--\n\nThe value of cookie `name` in a Cookie header (bytes), or None."},
    {nullptr, nullptr, 0, nullptr}};

// The order matters: names and import names come first because rt.build and build_types read them,
// and the types exist before they are bound on the module at the end.
void asgi_state::build(PyObject* module)
{
    // import_from is given this dict with level 1, making each import relative to the package, for
    // example _introspect.Engine from the sibling module.
    PyObject* module_dict = PyModule_GetDict(module);
    n.build();
    imports.build();
    route.build();
    guard.build();
    identity.build();
    rt.build(module, header,
             {"halvo_auth_sdk.asgi.coroutine_function", "halvo_auth_sdk.asgi.coroutine",
              "halvo_auth_sdk.asgi.coroutine_wrapper"});
    build_types(*this, module);

    const asgi_import_names& i = imports;
    // logging.getLogger(logger_name) is looked up once; every record the middleware writes goes to
    // this logger.
    logger = call(attribute_of("logging", i.getLogger.get()).get(), i.logger_name.get());
    get_secret = import_from(module_dict, "keystash", "get_secret", 1);
    internal_router = import_from(module_dict, "halvo_routes", "router", 1);
    engine_class = import_from(module_dict, "_introspect", "Engine", 1);
    revocation = import_from(module_dict, "_revocation", "revocation", 1);
    json_dumps = attribute_of("json", i.dumps.get());
    url_class = attribute_of("starlette.datastructures", i.URL.get());
    getenv = attribute_of("os", i.getenv.get());
    httpx = import_module("httpx");
    fail_after = attribute_of("anyio", i.fail_after.get());
    // itemgetter(path, method) is built once as a sort key, so routes are ordered by path first
    // and by method second.
    route_sort_key = call(attribute_of("operator", i.itemgetter.get()).get(), n.path.get(), n.method.get());
    router_strips_root_path = bool(router_path_rule(guard));

    // The two prefix tuples hold paths the listings and the registration treat specially; they are
    // prepared once instead of at each request.
    listing_prefixes = ref::steal(Py_BuildValue("(ssss)", "/__halvo__", "/openapi", "/docs", "/redoc"));
    registration_prefixes = ref::steal(Py_BuildValue("(sss)", "/docs", "/openapi", "/__halvo__"));
    json_separators = ref::steal(Py_BuildValue("(ss)", ",", ":"));
    // Each keywords tuple fixes the names and order of the keyword arguments for a call_kw. The
    // values passed at the call must follow the same order: for example, make_engine passes nine
    // values in the exact order of kw_engine.
    kw_scope = keywords<1>::make({"scope"});
    kw_key = keywords<1>::make({"key"});
    kw_timeout = keywords<1>::make({"timeout"});
    kw_extra = keywords<1>::make({"extra"});
    kw_post = keywords<2>::make({"params", "headers"});
    kw_engine = keywords<9>::make({"timeout", "cache_ttl", "cache_size", "max_introspections", "cache_key",
                                   "breaker_threshold", "breaker_cooldown", "stale_if_error", "negative_ttl"});
    kw_shared_cache = keywords<5>::make({"introspect_url", "client_id", "client_secret", "cache_ttl", "timeout"});
    kw_gather = keywords<1>::make({"return_exceptions"});
    sleep = attribute_of("asyncio", i.sleep.get());
    gather = attribute_of("asyncio", i.gather.get());
    get_running_loop = attribute_of("asyncio", i.get_running_loop.get());  // None outside asyncio (trio)
    kw_json = keywords<4>::make({"ensure_ascii", "allow_nan", "indent", "separators"});

    // The five refusal bodies are built once and shared by every response that uses them.
    unauthorized = prepared_json("Unauthorized");
    expired = prepared_json("Session expired");
    unreachable = prepared_json("Auth service unreachable");
    cross_origin = prepared_json("Cross-origin request refused");
    forbidden = prepared_json("Forbidden");
    // The empty body used together with h_length_zero for answers without content.
    body_empty = ref::steal(PyBytes_FromString(""));
    h_json = header_pair("content-type", "application/json");
    h_www_bearer = header_pair("www-authenticate", "Bearer");
    h_www_invalid = header_pair("www-authenticate", "Bearer error=\"invalid_token\"");
    h_length_zero = header_pair("content-length", "0");
    // Settings that are missing do not come back by themselves: a client may as well wait.
    h_retry_unconfigured = header_pair("retry-after", "60");

    // The type is published only after it is complete, including the __call__ entry added in
    // build_types.
    bind(module, "CentralAuthMiddleware", middleware_type.get());
    // Installing with the options checked on the spot, and the guard's state
    // for probes: small Python functions, offered where users find the
    // middleware.
    for (const char* name : {"install", "status", "GuardStatus"})
        bind(module, name, import_from(module_dict, "_install", name, 1).get());
}

}  // namespace halvo::asgi

// Ties the module name, the asgi_state built by asgi_state::build and the _cookie_value table into
// one module definition.
HALVO_MODULE_WITH(asgi, halvo::asgi::asgi_state,
                  "CentralAuthMiddleware: the central authentication kit as one pure ASGI middleware.",
                  halvo::asgi::module_methods)
