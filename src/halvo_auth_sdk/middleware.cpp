// halvo_auth_sdk.middleware: add_central_auth(app) ties a FastAPI application
// to the central authentication service: the request guard `central_auth`,
// the start-up registration `halvo_bootstrap`, and the internal router.
#include "guard_rules.hpp"
#include "guard_support.hpp"
#include "identity.hpp"
#include "native_types.hpp"
#include "routes.hpp"

#include <structmember.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvo;

constexpr const char* source_name = "halvo_auth_sdk/middleware.cpp";

#define MIDDLEWARE_NAMES(X)                                                    \
    X(routes, "routes")                                                        \
    X(REGISTERED_ROUTES, "REGISTERED_ROUTES")                                  \
    X(append, "append")                                                        \
    X(error_collecting_route, "❌ Error collecting route:")                     \
    X(aenter, "__aenter__")                                                    \
    X(aexit, "__aexit__")                                                      \
    X(bootstrap_started, "🔥 Halvo bootstrap started")                          \
    X(clear, "clear")                                                          \
    X(collecting_routes, "📌 Collecting routes...")                             \
    X(collected, "✅ Collected:")                                               \
    X(os, "os")                                                                \
    X(getenv, "getenv")                                                        \
    X(SERVICE_NAME, "SERVICE_NAME")                                            \
    X(SERVICE_BASE_URL, "SERVICE_BASE_URL")                                    \
    X(AUTH_REGISTER_URL, "AUTH_REGISTER_URL")                                  \
    X(get_secret, "get_secret")                                                \
    X(HALVO_REGISTER, "HALVO_REGISTER")                                        \
    X(off, "off")                                                              \
    X(registration_skipped, "📡 Registration skipped: HALVO_REGISTER=off")      \
    X(HALVO_SERVICE_SECRET, "HALVO_SERVICE_SECRET")                            \
    X(registering, "\n📡 Registering service with Auth Service...")             \
    X(service_name_label, "SERVICE_NAME =")                                    \
    X(service_base_url_label, "SERVICE_BASE_URL =")                            \
    X(auth_register_url_label, "AUTH_REGISTER_URL =")                          \
    X(httpx, "httpx")                                                          \
    X(AsyncClient, "AsyncClient")                                              \
    X(name, "name")                                                            \
    X(base_url, "base_url")                                                    \
    X(secret_header, "X-Halvo-Service-Secret")                                 \
    X(post, "post")                                                            \
    X(status_code, "status_code")                                              \
    X(text, "text")                                                            \
    X(registration_response, "📡 Registration Response:")                       \
    X(registration_failed, "❌ Registration failed:")                           \
    X(create_ssl_context, "create_ssl_context")                                \
    X(detail, "detail")                                                        \
    X(JSONResponse, "JSONResponse")                                            \
    X(url, "url")                                                              \
    X(empty, "")                                                               \
    X(RedirectResponse, "RedirectResponse")                                    \
    X(path, "path")                                                            \
    X(root_path, "root_path")                                                  \
    X(bearer_prefix, "Bearer ")                                                \
    X(Authorization, "Authorization")                                          \
    X(client_id_header, "X-Client-Id")                                         \
    X(client_secret_header, "X-Client-Secret")                                 \
    X(json, "json")                                                            \
    X(active, "active")                                                        \
    X(introspect, "introspect")                                                \
    X(introspect_qualname, "add_central_auth.<locals>.introspect")             \
    X(headers, "headers")                                                      \
    X(get, "get")                                                              \
    X(authorization, "authorization")                                          \
    X(cookies, "cookies")                                                      \
    X(access_token, "access_token")                                            \
    X(accept, "accept")                                                        \
    X(Unauthorized, "Unauthorized")                                            \
    X(method, "method")                                                        \
    X(sec_fetch_site, "sec-fetch-site")                                        \
    X(origin, "origin")                                                        \
    X(host, "host")                                                            \
    X(scope, "scope")                                                          \
    X(cross_origin_refused, "Cross-origin request refused")                    \
    X(unreachable, "Auth service unreachable")                                 \
    X(session_expired, "Session expired")                                      \
    X(user, "user")                                                            \
    X(state, "state")                                                          \
    X(roles, "roles")                                                          \
    X(type, "type")                                                            \
    X(websocket_close, "websocket.close")                                      \
    X(code, "code")                                                            \
    X(setdefault, "setdefault")                                                \
    X(websocket, "websocket")                                                  \
    X(websocket_guard, "websocket_guard")                                      \
    X(websocket_guard_qualname, "add_central_auth.<locals>.websocket_guard")   \
    X(aenter_qualname, "add_central_auth.<locals>.halvo_lifespan.__aenter__")  \
    X(aexit_qualname, "add_central_auth.<locals>.halvo_lifespan.__aexit__")    \
    X(router, "router")                                                        \
    X(lifespan_context, "lifespan_context")                                    \
    X(AUTH_INTROSPECT_URL, "AUTH_INTROSPECT_URL")                              \
    X(AUTH_LOGIN_URL, "AUTH_LOGIN_URL")                                        \
    X(HALVO_CLIENT_ID, "HALVO_CLIENT_ID")                                      \
    X(HALVO_CLIENT_SECRET, "HALVO_CLIENT_SECRET")                              \
    X(halvo_routes_router, "halvo_routes_router")                              \
    X(include_router, "include_router")                                        \
    X(on_event, "on_event")                                                    \
    X(startup, "startup")                                                      \
    X(middleware, "middleware")                                                \
    X(http, "http")                                                            \
    X(add_middleware, "add_middleware")                                        \
    X(print, "print")                                                          \
    X(get_route_path, "get_route_path")                                        \
    X(module_name, "halvo_auth_sdk.middleware")                                 \
    X(bootstrap_name, "halvo_bootstrap")                                       \
    X(bootstrap_qualname, "add_central_auth.<locals>.halvo_bootstrap")         \
    X(guard_name, "central_auth")                                              \
    X(guard_qualname, "add_central_auth.<locals>.central_auth")
HALVO_NAMES(middleware_names, MIDDLEWARE_NAMES);

// ---------------------------------------------------------------------------
// Module state: the types, names and callables the module takes at import.

struct middleware_state {
    state_header header;
    ref globals;  // the module's namespace, where names are looked up at each use
    runtime rt;
    middleware_names n;
    route_names route;
    ref scope_type, lifespan_type, session_type, websocket_guard_type;
    ref print;  // the builtin print, taken once at import
    guard_support guard;  // what both installs share
    identity_support identity;  // the caller as the application sees it
    // The router's own rule for the path it matches (the request path less
    // the root path); NULL for routers that match scope["path"] as it is.
    ref get_route_path;
    ref registration_prefixes;  // the path prefixes the start-up leaves out
    ref default_public_paths;   // the fixed public paths, as a tuple
    ref bootstrap_code, guard_code;
    // The trust store of every introspection client: made by the bound httpx
    // module's create_ssl_context() on the first introspection (again only
    // if another module is bound later), since building one per client
    // parses the CA bundle each time.
    ref trust_context, trust_made_by;
    // The central service refused our client credentials once already (said
    // on standard error the first time only).
    bool credentials_refusal_said = false;
    keywords<1> kw_status_code, kw_timeout, kw_headers, kw_auth, kw_app, kw_file;
    keywords<2> kw_params_headers, kw_timeout_verify, kw_request_call_next;

    auto fields()
    {
        return std::tuple_cat(std::tie(globals, scope_type, lifespan_type, session_type, websocket_guard_type, print,
                                       guard, identity, get_route_path, registration_prefixes,
                                       default_public_paths, bootstrap_code,
                                       guard_code, trust_context, trust_made_by, kw_status_code, kw_timeout,
                                       kw_headers, kw_auth, kw_app, kw_file, kw_params_headers, kw_timeout_verify,
                                       kw_request_call_next),
                              rt.fields());
    }
    auto names() { return std::tie(n, route, rt.names, guard.names, identity.names); }
    void build(PyObject* module);

    ref lookup(PyObject* name) const { return halvo::lookup(globals.get(), name); }
    template <class... A>
    void say(A... args) const
    {
        call(print.get(), args...);
    }
};

// The state of the module that made `o`'s type: every type of this module
// is made with it and none can be subclassed.
middleware_state& state_of(PyObject* o)
{
    return *static_cast<middleware_state*>(PyType_GetModuleState(Py_TYPE(o)));
}

// ---------------------------------------------------------------------------
// CentralAuthScope: the closure record of one add_central_auth call.

struct scope_data {
    ref introspect_url, login_url, client_id, client_secret;  // AUTH_INTROSPECT_URL, AUTH_LOGIN_URL, ...
    ref app;
    // The endpoints the internal router serves, as it served them at
    // install: the only requests that reach it without the guard.
    std::vector<guard::internal_route> internal_routes;
    // The paths open to GET and HEAD without a token: the fixed ones, and
    // from each start-up on, the routes marked Public with them.
    std::vector<std::string> public_paths{std::begin(guard::default_public_paths),
                                          std::end(guard::default_public_paths)};
    // Start-ups run so far for this installation (by the start-up handler or
    // by the lifespan wrapper); tells the wrapper whether the handler ran.
    std::uint64_t bootstrap_runs = 0;
    auto fields() { return std::tie(introspect_url, login_url, client_id, client_secret, app); }
};
using scope_object = gc_object<scope_data>;

// The installation record `o`, which must be one: a record the collector
// cleared is refused rather than read.
scope_data& scope_of(PyObject* o)
{
    if (!o || Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(state_of(o).scope_type.get()) ||
        !scope_object::of(o).app) {
        PyErr_SetString(PyExc_RuntimeError, "add_central_auth: the installation was cleared by the garbage collector");
        raise_current();
    }
    return scope_object::of(o);
}

ref new_scope(middleware_state& st, PyObject* app)
{
    return scope_object::create(reinterpret_cast<PyTypeObject*>(st.scope_type.get()),
                                [&](scope_data& s) { s.app = ref::borrow(app); });
}

// ---------------------------------------------------------------------------
// Start-up registration.

struct bootstrap_call : record<bootstrap_call> {
    middleware_state* st = nullptr;  // lives as long as the coroutine's type
    ref scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET;
    ref client_context, client_exit, client, resp;
    saved_error escaped;  // what left the client block, until __aexit__ has seen it
    auto fields()
    {
        return std::tie(scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET, client_context,
                        client_exit, client, resp, escaped);
    }
};

void collect_routes(middleware_state& st, PyObject* app)
{
    ref routes = getattr(app, st.n.routes.get());
    for_each_route_record(
        st.route, routes.get(), st.registration_prefixes.get(),
        [&](PyObject* entry) {
            ref registered = st.lookup(st.n.REGISTERED_ROUTES.get());
            call_method(registered.get(), st.n.append.get(), entry);
        },
        [&] {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
            saved_error e;
            e.fetch();
            st.say(st.n.error_collecting_route.get(), e.value());
        });
}

// The awaitable of `__aexit__(context, type, value, traceback)` for leaving an
// `async with` block, normally (no error) or with `error`.
ref exit_call(PyObject* exit, PyObject* context, const saved_error& error)
{
    if (!error) return call(exit, context, Py_None, Py_None, Py_None);
    PyObject* value = error.value();
    ref traceback = ref::steal_or_null(PyException_GetTraceback(value));
    return call(exit, context, reinterpret_cast<PyObject*>(Py_TYPE(value)), value,
                traceback ? traceback.get() : Py_None);
}

// The awaitable of `__aenter__` for entering `context`; stores its `__aexit__`.
ref enter_call(middleware_state& st, PyObject* context, ref& exit)
{
    PyObject* context_type = reinterpret_cast<PyObject*>(Py_TYPE(context));
    ref enter = getattr(context_type, st.n.aenter.get());
    exit = getattr(context_type, st.n.aexit.get());
    return call(enter.get(), context);
}

body bootstrap(bootstrap_call& f)
{
    middleware_state& st = *f.st;
    scope_data& scope = scope_of(f.scope.get());
    scope.bootstrap_runs++;

    st.say(st.n.bootstrap_started.get());
    call_method(st.lookup(st.n.REGISTERED_ROUTES.get()).get(), st.n.clear.get());
    st.say(st.n.collecting_routes.get());
    collect_routes(st, scope.app.get());
    st.say(st.n.collected.get(), st.lookup(st.n.REGISTERED_ROUTES.get()).get());
    // A Public route that would open more than its own path for GET and
    // HEAD stops the start-up here (ValueError naming it).
    {
        std::vector<std::string> public_paths =
            prepare_startup(st.identity, scope.app.get(), st.default_public_paths.get());
        scope_of(f.scope.get()).public_paths = std::move(public_paths);
    }

    // Tests of the service itself may run without registering.
    ref register_switch = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.HALVO_REGISTER.get());
    if (PyUnicode_Check(register_switch.get()) && equal(register_switch.get(), st.n.off.get())) {
        st.say(st.n.registration_skipped.get());
        co_return none();
    }

    f.SERVICE_NAME = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.SERVICE_NAME.get());
    f.SERVICE_BASE_URL = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.SERVICE_BASE_URL.get());
    f.AUTH_REGISTER_URL = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.AUTH_REGISTER_URL.get());
    f.HALVO_SECRET = call(st.lookup(st.n.get_secret.get()).get(), st.n.HALVO_SERVICE_SECRET.get());

    st.say(st.n.registering.get());
    st.say(st.n.service_name_label.get(), f.SERVICE_NAME.get());
    st.say(st.n.service_base_url_label.get(), f.SERVICE_BASE_URL.get());
    st.say(st.n.auth_register_url_label.get(), f.AUTH_REGISTER_URL.get());

    // async with httpx.AsyncClient() as client:
    f.client_context = call(getattr(st.lookup(st.n.httpx.get()).get(), st.n.AsyncClient.get()).get());
    f.client = co_await await_object(enter_call(st, f.client_context.get(), f.client_exit));

    try {
        saved_error failed;
        try {
            ref sending;
            {
                ref params = dict({{st.n.name.get(), f.SERVICE_NAME.get()},
                                   {st.n.base_url.get(), f.SERVICE_BASE_URL.get()}});
                ref headers = dict({{st.n.secret_header.get(), f.HALVO_SECRET.get()}});
                sending = call_method_kw(f.client.get(), st.n.post.get(), {f.AUTH_REGISTER_URL.get()},
                                         st.kw_params_headers, {params.get(), headers.get()});
            }
            f.resp = co_await await_object(std::move(sending));
            ref status = getattr(f.resp.get(), st.n.status_code.get());
            ref body_text = getattr(f.resp.get(), st.n.text.get());
            st.say(st.n.registration_response.get(), status.get(), body_text.get());
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            failed.fetch();
        }
        if (failed) st.say(st.n.registration_failed.get(), failed.value());
    } catch (const python_error&) {
        f.escaped.fetch();
    }
    ref suppressed = co_await await_object(exit_call(f.client_exit.get(), f.client_context.get(), f.escaped));
    if (f.escaped && !truthy(suppressed.get())) {
        f.escaped.restore();
        raise_current();
    }
    f.escaped.reset();
    f.client.reset();
    f.resp.reset();
    co_return none();
}

PyObject* start_bootstrap(middleware_state& st, PyObject* function, PyObject* scope)
{
    auto frame = std::make_unique<bootstrap_call>();
    frame->st = &st;
    frame->scope = ref::borrow(scope);
    return start_coroutine(st.rt, function, st.n.bootstrap_name.get(), st.n.bootstrap_qualname.get(), bootstrap,
                           std::move(frame));
}

PyObject* new_bootstrap_call(PyObject* function, PyObject* scope, PyObject* const*, std::size_t nargsf,
                             PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        parse_no_arguments("halvo_bootstrap", nargsf, kwnames);
        return start_bootstrap(state_of(function), function, scope);
    });
}

// ---------------------------------------------------------------------------
// Request guard.

// The shared trust store of the introspection clients (see the state), or
// NULL for a client library without create_ssl_context: the time-out alone.
PyObject* shared_ssl_context(middleware_state& st, PyObject* httpx)
{
    ref create = getattr_or(httpx, st.n.create_ssl_context.get(), ref());
    if (!create) return nullptr;
    if (!st.trust_context || st.trust_made_by.get() != httpx) {
        st.trust_context = call(create.get());
        st.trust_made_by = ref::borrow(httpx);  // another module bound later gets its own
    }
    return st.trust_context.get();
}

ref json_answer(middleware_state& st, PyObject* detail, long status)
{
    ref content = dict({{st.n.detail.get(), detail}});
    ref code = integer(status);
    return call_kw(st.lookup(st.n.JSONResponse.get()).get(), {content.get()}, st.kw_status_code, {code.get()});
}

// The login page, with the requested URL as an encoded query value.
ref login_redirect(middleware_state& st, PyObject* login_url, PyObject* request)
{
    ref url = getattr(request, st.n.url.get());
    ref location = login_location(st.guard, login_url, url.get());
    return call(st.lookup(st.n.RedirectResponse.get()).get(), location.get());
}

// Text as the guard rules read it: the UTF-8 bytes of a str (the rules look
// only for ASCII, so header text the framework decoded as latin-1 reads the
// same as on the wire); nothing for None.
std::optional<std::string_view> text_view(PyObject* o)
{
    if (o == Py_None) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) raise_current();
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A header or cookie value as the rules read it. Text without a UTF-8 form
// (lone surrogates: no server sends them, but a cookie jar or headers object
// standing in for the framework's may) reads with the surrogates passed
// through as non-ASCII bytes, which no rule accepts; `keep` owns those bytes
// for as long as the view is used.
std::optional<std::string_view> text_view(PyObject* o, ref& keep)
{
    if (o == Py_None) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data) return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_current();
    PyErr_Clear();
    keep = ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    return std::string_view(PyBytes_AS_STRING(keep.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.get())));
}

// Text the guard cannot decide without (a path, a method).
std::string_view required_text(PyObject* o, const char* what)
{
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "the request %s must be a str, not %.200s", what, Py_TYPE(o)->tp_name);
        raise_current();
    }
    return *text_view(o);
}

// The path the application's router matches for an ASGI scope. Without a
// root path every router matches scope["path"] as it is, so the router's own
// rule is asked only when there is one to remove.
ref routed_path(middleware_state& st, PyObject* asgi_scope)
{
    if (st.get_route_path && PyDict_Check(asgi_scope)) {
        PyObject* root_path = PyDict_GetItemWithError(asgi_scope, st.n.root_path.get());
        if (!root_path && PyErr_Occurred()) raise_current();
        if (root_path && !(PyUnicode_Check(root_path) && PyUnicode_GET_LENGTH(root_path) == 0))
            return call(st.get_route_path.get(), asgi_scope);
    } else if (st.get_route_path) {
        return call(st.get_route_path.get(), asgi_scope);
    }
    return ref::steal(PyObject_GetItem(asgi_scope, st.n.path.get()));
}

// What a request is (see guard::classify_request); `method` is NULL for a
// websocket handshake.
guard::path_kind classify(scope_data& scope, PyObject* path, PyObject* method)
{
    std::optional<std::string_view> method_text;
    if (method) method_text = required_text(method, "method");
    return guard::classify_request(required_text(path, "path"), method_text, scope.internal_routes,
                                   scope.public_paths);
}

// scope["state"], what request.state and websocket.state read.
ref state_mapping(middleware_state& st, PyObject* asgi_scope)
{
    ref fresh = ref::steal(PyDict_New());
    return call_method(asgi_scope, st.n.setdefault.get(), st.n.state.get(), fresh.get());
}

ref token_text(std::string_view token)
{
    return ref::steal(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
}

// Introspection: the central service's verdict on one token, shared by the
// guards of HTTP requests and of websocket handshakes. Its result is the
// answer when that is a JSON object whose "active" is exactly true, False for
// any other object, None when the exchange failed (any Exception) or the
// answer is not an object. Anything that is not an Exception (cancellation,
// interpreter exit) leaves it.
struct introspection_call : record<introspection_call> {
    middleware_state* st = nullptr;
    ref scope, token, client_context, client_exit, client, res, data;
    saved_error failure, inside;  // held across the client's __aexit__
    auto fields() { return std::tie(scope, token, client_context, client_exit, client, res, data, failure, inside); }
};

// The answer's status is not consulted (the body decides), but a 401 or 403
// most likely means that the central service refuses this service's own
// client credentials, and every user is then told "Session expired": the
// first one is said on standard error. Reading the status is diagnosis
// only: an Exception from it is dropped.
void note_refused_credentials(middleware_state& st, PyObject* response)
{
    // Read every time, so the guard asks the response the same things
    // whatever happened before.
    ref status = ref::steal_or_null(PyObject_GetAttr(response, st.n.status_code.get()));
    if (!status) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
        PyErr_Clear();
        return;
    }
    if (!PyLong_CheckExact(status.get())) return;
    long code = PyLong_AsLong(status.get());
    if (code == -1 && PyErr_Occurred()) raise_current();
    if ((code != 401 && code != 403) || st.credentials_refusal_said) return;
    st.credentials_refusal_said = true;
    PyObject* stderr_file = PySys_GetObject("stderr");  // borrowed
    if (!stderr_file || stderr_file == Py_None) return;
    ref file = ref::borrow(stderr_file);
    std::string line = "halvo_auth_sdk: the central service answered HTTP " + std::to_string(code) +
                       " to an introspection: it refuses this service's client credentials (HALVO_CLIENT_ID, "
                       "HALVO_CLIENT_SECRET), and every user with a token is told \"Session expired\" until they "
                       "are fixed";
    ref message = ref::steal(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
    call_kw(st.print.get(), {message.get()}, st.kw_file, {file.get()});
}

body introspection(introspection_call& f)
{
    middleware_state& st = *f.st;
    scope_data& scope = scope_of(f.scope.get());
    try {
        {
            ref httpx = st.lookup(st.n.httpx.get());
            ref client_class = getattr(httpx.get(), st.n.AsyncClient.get());
            ref timeout = integer(3);
            PyObject* trust = shared_ssl_context(st, httpx.get());
            if (trust) {
                f.client_context =
                    call_kw(client_class.get(), {}, st.kw_timeout_verify, {timeout.get(), trust});
            } else {
                f.client_context = call_kw(client_class.get(), {}, st.kw_timeout, {timeout.get()});
            }
        }
        f.client = co_await await_object(enter_call(st, f.client_context.get(), f.client_exit));
        try {
            ref sending;
            {
                ref bearer = ref::steal(PyNumber_Add(st.n.bearer_prefix.get(), f.token.get()));
                ref outgoing = dict({{st.n.Authorization.get(), bearer.get()},
                                     {st.n.client_id_header.get(), scope.client_id.get()},
                                     {st.n.client_secret_header.get(), scope.client_secret.get()}});
                sending = call_method_kw(f.client.get(), st.n.post.get(), {scope.introspect_url.get()},
                                         st.kw_headers, {outgoing.get()});
            }
            f.res = co_await await_object(std::move(sending));
            note_refused_credentials(st, f.res.get());
            f.data = call_method(f.res.get(), st.n.json.get());
        } catch (const python_error&) {
            f.inside.fetch();
        }
        ref suppressed = co_await await_object(exit_call(f.client_exit.get(), f.client_context.get(), f.inside));
        if (f.inside && !truthy(suppressed.get())) {
            f.inside.restore();
            raise_current();
        }
    } catch (const python_error&) {
        f.failure.fetch();
    }
    f.inside.reset();
    f.client.reset();
    f.client_context.reset();
    f.client_exit.reset();
    f.res.reset();
    if (f.failure) {
        if (!f.failure.is(PyExc_Exception)) {
            f.failure.restore();
            raise_current();
        }
        f.failure.reset();
        co_return none();
    }
    // Only a JSON object is an answer; only JSON true is active.
    if (!f.data || !PyDict_Check(f.data.get())) co_return none();
    ref active = mapping_get(f.data.get(), st.n.active.get(), st.n.get.get());
    if (active.get() != Py_True) co_return ref::borrow(Py_False);
    co_return std::move(f.data);
}

ref start_introspection(middleware_state& st, PyObject* scope, PyObject* token)
{
    auto frame = std::make_unique<introspection_call>();
    frame->st = &st;
    frame->scope = ref::borrow(scope);
    frame->token = ref::borrow(token);
    return ref::steal(start_coroutine(st.rt, nullptr, st.n.introspect.get(),
                                      st.n.introspect_qualname.get(), introspection,
                                      std::move(frame)));
}

// The caller of a request admitted with `data` onto its scope and state;
// false when the answer cannot be handed to the application (nested too
// deeply to copy), which then counts as an unusable answer.
bool admit(middleware_state& st, PyObject* asgi_scope, PyObject* data)
{
    try {
        // Every answer is new (nothing is cached): built for this request alone.
        set_caller(st.identity, nullptr, asgi_scope, state_mapping(st, asgi_scope).get(), data);
        return true;
    } catch (const python_error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
}

// --- HTTP requests

struct guard_call : record<guard_call> {
    middleware_state* st = nullptr;
    ref scope, request, call_next, asgi_scope, path, token, auth, data;
    auto fields() { return std::tie(scope, request, call_next, asgi_scope, path, token, auth, data); }
};

enum class token_source { none, header, cookie };

// The bearer token: from the authorization header ("Bearer <token>", the
// scheme word in any case), else from the access_token cookie. A token that
// could not be forwarded in a header counts as absent.
token_source find_token(guard_call& f)
{
    middleware_state& st = *f.st;
    PyObject* request = f.request.get();
    ref headers = getattr(request, st.n.headers.get());
    f.auth = call_method(headers.get(), st.n.get.get(), st.n.authorization.get());
    if (truthy(f.auth.get())) {
        ref auth_bytes;
        std::string_view token = guard::bearer_token(text_view(f.auth.get(), auth_bytes));
        if (!token.empty()) {
            f.token = token_text(token);
            return token_source::header;
        }
    }
    ref cookies = getattr(request, st.n.cookies.get());
    f.token = call_method(cookies.get(), st.n.get.get(), st.n.access_token.get());
    ref cookie_bytes;
    std::optional<std::string_view> cookie = text_view(f.token.get(), cookie_bytes);
    if (cookie && guard::usable_token(*cookie)) return token_source::cookie;
    f.token = none();
    return token_source::none;
}

// Without a token: browsers go to the login page, everyone else gets 401.
ref answer_without_token(middleware_state& st, scope_data& scope, PyObject* request)
{
    ref headers = getattr(request, st.n.headers.get());
    ref accept = call_method(headers.get(), st.n.get.get(), st.n.accept.get(), st.n.empty.get());
    ref accept_bytes;
    if (guard::wants_html(text_view(accept.get(), accept_bytes))) return login_redirect(st, scope.login_url.get(), request);
    return json_answer(st, st.n.Unauthorized.get(), 401);
}

// A cookie-authenticated write sent by a page of another origin: the browser
// attached the user's cookie to a request the user never made.
bool cross_origin_cookie_write(middleware_state& st, PyObject* request, PyObject* asgi_scope)
{
    ref method = ref::steal(PyObject_GetItem(asgi_scope, st.n.method.get()));
    std::string_view method_text = required_text(method.get(), "method");
    if (guard::is_safe_method(method_text)) return false;
    ref headers = getattr(request, st.n.headers.get());
    ref fetch_site = call_method(headers.get(), st.n.get.get(), st.n.sec_fetch_site.get());
    ref origin = call_method(headers.get(), st.n.get.get(), st.n.origin.get());
    ref host = call_method(headers.get(), st.n.get.get(), st.n.host.get());
    ref fetch_site_bytes, origin_bytes, host_bytes;
    return guard::cross_origin_cookie_write(method_text, text_view(fetch_site.get(), fetch_site_bytes),
                                            text_view(origin.get(), origin_bytes), text_view(host.get(), host_bytes));
}

body http_guard(guard_call& f)
{
    middleware_state& st = *f.st;
    scope_data& scope = scope_of(f.scope.get());
    PyObject* request = f.request.get();

    // Decided on the path the router will match, never on the URL rebuilt
    // from the Host header: only then is "public" the endpoint that runs.
    f.asgi_scope = getattr(request, st.n.scope.get());
    f.path = routed_path(st, f.asgi_scope.get());
    bool guarded;
    {
        ref method = ref::steal(PyObject_GetItem(f.asgi_scope.get(), st.n.method.get()));
        guarded = classify(scope, f.path.get(), method.get()) == guard::path_kind::guarded;
    }
    if (!guarded) {
        set_anonymous_caller(st.identity, f.asgi_scope.get(), state_mapping(st, f.asgi_scope.get()).get());
        co_return co_await await_object(call(f.call_next.get(), request));
    }

    token_source source = find_token(f);
    if (source == token_source::none) co_return answer_without_token(st, scope, request);
    if (source == token_source::cookie && cross_origin_cookie_write(st, request, f.asgi_scope.get()))
        co_return json_answer(st, st.n.cross_origin_refused.get(), 403);

    f.data = co_await await_object(start_introspection(st, f.scope.get(), f.token.get()));
    if (f.data.get() == Py_None) co_return json_answer(st, st.n.unreachable.get(), 503);
    if (f.data.get() == Py_False) co_return json_answer(st, st.n.session_expired.get(), 401);

    if (!admit(st, f.asgi_scope.get(), f.data.get())) co_return json_answer(st, st.n.unreachable.get(), 503);
    f.data.reset();
    co_return co_await await_object(call(f.call_next.get(), request));
}

PyObject* new_guard_call(PyObject* function, PyObject* scope, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(function);
        PyObject* values[2];
        parse_arguments("central_auth", args, nargsf, kwnames, st.kw_request_call_next, values);
        auto frame = std::make_unique<guard_call>();
        frame->st = &st;
        frame->scope = ref::borrow(scope);
        frame->request = ref::borrow(values[0]);
        frame->call_next = ref::borrow(values[1]);
        return start_coroutine(st.rt, function, st.n.guard_name.get(), st.n.guard_qualname.get(), http_guard,
                               std::move(frame));
    });
}

// --- Websocket handshakes
//
// `app.middleware("http")` never sees websocket connections, so they get a
// pure ASGI layer of their own in front of the application: websocket scopes
// are judged by the same rules as HTTP requests, every other scope goes to
// the application untouched. A refused handshake is closed before it is
// accepted (the server answers 403) and nothing reaches the endpoint.

struct websocket_guard_data {
    vectorcallfunc vectorcall = nullptr;
    ref app;   // the next ASGI application
    ref auth;  // the CentralAuthScope of the installation
    auto fields() { return std::tie(app, auth); }
};
using websocket_guard_object = gc_object<websocket_guard_data>;

struct handshake_call : record<handshake_call> {
    middleware_state* st = nullptr;
    ref guard, asgi_scope, receive, send, path, token, data;
    auto fields() { return std::tie(guard, asgi_scope, receive, send, path, token, data); }
};

// The bytes of a header name or value as sent; nothing for NULL.
std::optional<std::string_view> bytes_view(const ref& o)
{
    if (!o) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o.get(), &data, &size) < 0) raise_current();
    return std::string_view(data, static_cast<std::size_t>(size));
}

// The first header `name` (lower case, as ASGI gives names) of a handshake:
// its value's bytes as sent, or NULL.
ref handshake_header(PyObject* headers, std::string_view name)
{
    ref iterator = ref::steal(PyObject_GetIter(headers));
    for (;;) {
        ref pair = ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!pair) {
            if (PyErr_Occurred()) raise_current();
            return ref();
        }
        ref key = ref::steal(PySequence_GetItem(pair.get(), 0));
        if (*bytes_view(key) == name) return ref::steal(PySequence_GetItem(pair.get(), 1));
    }
}

// Finds the handshake's token and applies the rules that need no central
// service; false when the handshake is refused outright.
bool handshake_token(handshake_call& f)
{
    middleware_state& st = *f.st;
    ref headers = ref::steal(PyObject_GetItem(f.asgi_scope.get(), st.n.headers.get()));
    ref authorization = handshake_header(headers.get(), "authorization");
    std::string_view bearer = guard::bearer_token(bytes_view(authorization));
    if (!bearer.empty()) {
        f.token = token_text(bearer);
        return true;
    }
    ref cookie_header = handshake_header(headers.get(), "cookie");
    if (!cookie_header) return false;
    std::optional<std::string> cookie = guard::parse_cookie(*bytes_view(cookie_header), "access_token");
    if (!cookie || !guard::usable_token(*cookie)) return false;
    // A page of another site may open a websocket with the user's cookie.
    ref origin = handshake_header(headers.get(), "origin");
    ref host = handshake_header(headers.get(), "host");
    if (guard::cross_site_websocket(bytes_view(origin), bytes_view(host))) return false;
    f.token = token_text(*cookie);
    return true;
}

ref refuse_handshake(middleware_state& st, PyObject* send)
{
    ref code = integer(1008);  // policy violation
    ref message = dict({{st.n.type.get(), st.n.websocket_close.get()}, {st.n.code.get(), code.get()}});
    return call(send, message.get());
}

// The next application of a guard, which must still have one.
PyObject* next_app(websocket_guard_data& self)
{
    refuse_if_cleared(!self.app, "websocket_guard");
    return self.app.get();
}

body websocket_guard(handshake_call& f)
{
    middleware_state& st = *f.st;
    websocket_guard_data& self = websocket_guard_object::of(f.guard.get());
    scope_data& scope = scope_of(self.auth.get());

    // A handshake is guarded on every path: neither the internal endpoint
    // nor a public page takes one.
    f.path = routed_path(st, f.asgi_scope.get());
    if (classify(scope, f.path.get(), nullptr) != guard::path_kind::guarded)
        co_return co_await await_object(call(next_app(self), f.asgi_scope.get(), f.receive.get(), f.send.get()));

    if (!handshake_token(f)) co_return co_await await_object(refuse_handshake(st, f.send.get()));
    f.data = co_await await_object(start_introspection(st, self.auth.get(), f.token.get()));
    if (!PyDict_Check(f.data.get())) co_return co_await await_object(refuse_handshake(st, f.send.get()));

    // What the endpoint reads as websocket.user and websocket.state.
    if (!admit(st, f.asgi_scope.get(), f.data.get())) co_return co_await await_object(refuse_handshake(st, f.send.get()));
    f.data.reset();
    co_return co_await await_object(call(next_app(self), f.asgi_scope.get(), f.receive.get(), f.send.get()));
}

// instance(scope, receive, send), as the ASGI server calls it.
PyObject* websocket_guard_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs != 3 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0))
            raise_argument_count("websocket_guard", 3, nargs);
        middleware_state& st = state_of(o);
        websocket_guard_data& self = websocket_guard_object::of(o);
        ref type = ref::steal(PyObject_GetItem(args[0], st.n.type.get()));
        if (!equal(type.get(), st.n.websocket.get())) return call(next_app(self), args[0], args[1], args[2]).release();
        auto frame = std::make_unique<handshake_call>();
        frame->st = &st;
        frame->guard = ref::borrow(o);
        frame->asgi_scope = ref::borrow(args[0]);
        frame->receive = ref::borrow(args[1]);
        frame->send = ref::borrow(args[2]);
        return start_coroutine(st.rt, nullptr, st.n.websocket_guard.get(), st.n.websocket_guard_qualname.get(),
                               websocket_guard, std::move(frame));
    });
}

// websocket_guard(app, auth): how the application builds the layer in front
// of the next one when it starts.
PyObject* websocket_guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const char* keywords[] = {"app", "auth", nullptr};
        PyObject* app = nullptr;
        PyObject* auth = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:websocket_guard", const_cast<char**>(keywords), &app,
                                         &auth))
            raise_current();
        middleware_state& st = *static_cast<middleware_state*>(PyType_GetModuleState(type));
        if (Py_TYPE(auth) != reinterpret_cast<PyTypeObject*>(st.scope_type.get())) {
            PyErr_SetString(PyExc_TypeError, "websocket_guard() takes the installation of an add_central_auth call");
            raise_current();
        }
        return websocket_guard_object::create(type, [&](websocket_guard_data& self) {
                   self.vectorcall = websocket_guard_vectorcall;
                   self.app = ref::borrow(app);
                   self.auth = ref::borrow(auth);
               })
            .release();
    });
}

// ---------------------------------------------------------------------------
// Lifespan wrapper. A FastAPI application created with its own `lifespan`
// never runs start-up event handlers; the wrapper runs the start-up
// coroutine after the application's lifespan has started, when the handler
// did not run during that start.

struct lifespan_data {
    vectorcallfunc vectorcall = nullptr;
    ref scope;
    ref original;  // the lifespan context factory being wrapped
    auto fields() { return std::tie(scope, original); }
};
using lifespan_object = gc_object<lifespan_data>;

struct session_data {
    ref scope;
    ref context;  // original(app)
    ref exit;     // type(context).__aexit__
    auto fields() { return std::tie(scope, context, exit); }
};
using session_object = gc_object<session_data>;

// The session `o`, which must not have been cleared by the collector.
session_data& live_session(PyObject* o)
{
    session_data& session = session_object::of(o);
    refuse_if_cleared(!session.scope || !session.context || !session.exit, "halvo_lifespan session");
    return session;
}

struct session_enter_call : record<session_enter_call> {
    middleware_state* st = nullptr;
    ref session, state;
    saved_error failed;  // a failed start-up, until the lifespan has seen it
    auto fields() { return std::tie(session, state, failed); }
};

struct session_exit_call : record<session_exit_call> {
    ref session, type, value, traceback;
    auto fields() { return std::tie(session, type, value, traceback); }
};

body session_enter(session_enter_call& f)
{
    middleware_state& st = *f.st;
    std::uint64_t runs_before;
    ref entering;
    {
        session_data& session = live_session(f.session.get());
        runs_before = scope_of(session.scope.get()).bootstrap_runs;
        ref enter = getattr(reinterpret_cast<PyObject*>(Py_TYPE(session.context.get())), st.n.aenter.get());
        entering = call(enter.get(), session.context.get());
    }
    f.state = co_await await_object(std::move(entering));
    if (scope_of(live_session(f.session.get()).scope.get()).bootstrap_runs != runs_before)
        co_return std::move(f.state);

    try {
        co_await await_object(ref::steal(start_bootstrap(st, nullptr, live_session(f.session.get()).scope.get())));
    } catch (const python_error&) {
        f.failed.fetch();
    }
    if (f.failed) {
        // The start-up failed after the application's lifespan began: end
        // that lifespan with the failure, then report it.
        session_data& session = live_session(f.session.get());
        co_await await_object(exit_call(session.exit.get(), session.context.get(), f.failed));
        f.failed.restore();
        raise_current();
    }
    co_return std::move(f.state);
}

body session_exit(session_exit_call& f)
{
    session_data& session = live_session(f.session.get());
    co_return co_await await_object(
        call(session.exit.get(), session.context.get(), f.type.get(), f.value.get(), f.traceback.get()));
}

PyObject* session_aenter(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(self);
        live_session(self);
        auto frame = std::make_unique<session_enter_call>();
        frame->st = &st;
        frame->session = ref::borrow(self);
        return start_coroutine(st.rt, nullptr, st.n.aenter.get(), st.n.aenter_qualname.get(), session_enter,
                               std::move(frame));
    });
}

PyObject* session_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(self);
        if (nargs != 3) raise_argument_count("__aexit__", 3, nargs);
        live_session(self);
        auto frame = std::make_unique<session_exit_call>();
        frame->session = ref::borrow(self);
        frame->type = ref::borrow(args[0]);
        frame->value = ref::borrow(args[1]);
        frame->traceback = ref::borrow(args[2]);
        return start_coroutine(st.rt, nullptr, st.n.aexit.get(), st.n.aexit_qualname.get(), session_exit,
                               std::move(frame));
    });
}

PyObject* lifespan_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(o);
        lifespan_data& self = lifespan_object::of(o);
        PyObject* values[1];
        parse_arguments("halvo_lifespan", args, nargsf, kwnames, st.kw_app, values);
        refuse_if_cleared(!self.original || !self.scope, "halvo_lifespan");
        ref context = call(self.original.get(), values[0]);
        ref exit = getattr(reinterpret_cast<PyObject*>(Py_TYPE(context.get())), st.n.aexit.get());
        return session_object::create(reinterpret_cast<PyTypeObject*>(st.session_type.get()),
                                      [&](session_data& session) {
                                          session.scope = ref::borrow(self.scope.get());
                                          session.context = std::move(context);
                                          session.exit = std::move(exit);
                                      })
            .release();
    });
}

// Wraps the application's lifespan context so the start-up coroutine runs
// for applications whose lifespan skips start-up handlers. Objects without
// a router lifespan are left as they are.
void wrap_lifespan(middleware_state& st, PyObject* app, PyObject* scope)
{
    ref router = getattr_or(app, st.n.router.get(), ref());
    if (!router) return;
    ref original = getattr_or(router.get(), st.n.lifespan_context.get(), ref());
    if (!original) return;
    ref wrapper = lifespan_object::create(reinterpret_cast<PyTypeObject*>(st.lifespan_type.get()),
                                          [&](lifespan_data& w) {
                                              w.vectorcall = lifespan_vectorcall;
                                              w.scope = ref::borrow(scope);
                                              w.original = std::move(original);
                                          });
    setattr(router.get(), st.n.lifespan_context.get(), wrapper.get());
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
    Py_ssize_t before = routes && PyList_Check(routes.get()) ? PyList_GET_SIZE(routes.get()) : -1;
    call_method(app, st.n.include_router.get(), router);
    if (before < 0) return;
    Py_ssize_t after = PyList_GET_SIZE(routes.get());
    if (after <= before) return;
    ref included = ref::steal(PyList_GetSlice(routes.get(), before, after));
    if (PyList_SetSlice(routes.get(), before, after, nullptr) < 0) raise_current();
    if (PyList_SetSlice(routes.get(), 0, 0, included.get()) < 0) raise_current();
}

PyObject* add_central_auth(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = *module_state_slots<middleware_state>::of(module);
        PyObject* values[1];
        parse_arguments("add_central_auth", args, static_cast<std::size_t>(nargsf), kwnames, st.kw_app, values);
        PyObject* app = values[0];

        ref scope = new_scope(st, app);
        scope_data& s = scope_object::of(scope.get());
        auto setting = [&](PyObject* variable) {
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
        s.internal_routes = internal_routes(st.guard, router.get());
        include_first(st, app, router.get());

        // Applications without start-up events run the start-up from the
        // wrapped lifespan alone.
        ref on_event = getattr_or(app, st.n.on_event.get(), ref());
        if (on_event) {
            ref on_startup = call(on_event.get(), st.n.startup.get());
            ref halvo_bootstrap =
                new_function(st.rt, st.n.bootstrap_name.get(), st.n.bootstrap_qualname.get(), st.n.module_name.get(),
                             st.bootstrap_code.get(), nullptr, new_bootstrap_call, scope.get());
            call(on_startup.get(), halvo_bootstrap.get());
        }

        ref middleware = call_method(app, st.n.middleware.get(), st.n.http.get());
        ref central_auth = new_function(st.rt, st.n.guard_name.get(), st.n.guard_qualname.get(),
                                        st.n.module_name.get(), st.guard_code.get(), nullptr, new_guard_call,
                                        scope.get());
        call(middleware.get(), central_auth.get());

        ref add_middleware = getattr_or(app, st.n.add_middleware.get(), ref());
        if (add_middleware) call_kw(add_middleware.get(), {st.websocket_guard_type.get()}, st.kw_auth, {scope.get()});

        wrap_lifespan(st, app, scope.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef add_central_auth_def = {"add_central_auth", fastcall(add_central_auth), METH_FASTCALL | METH_KEYWORDS,
                                    "add_central_auth($module, /, app)\n--\n\n"};

// ---------------------------------------------------------------------------
// Types and exec.

PyMemberDef lifespan_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(lifespan_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyMethodDef session_methods[] = {{"__aenter__", session_aenter, METH_NOARGS, nullptr},
                                 {"__aexit__", fastcall(session_aexit), METH_FASTCALL, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};
PyMemberDef websocket_guard_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(websocket_guard_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

void middleware_state::build(PyObject* module)
{
    globals = ref::borrow(PyModule_GetDict(module));
    n.build();
    route.build();
    rt.build(module, header,
             {"halvo_auth_sdk.middleware.coroutine_function", "halvo_auth_sdk.middleware.coroutine",
              "halvo_auth_sdk.middleware.coroutine_wrapper"});
    print = lookup(n.print.get());

    scope_type = new_gc_type<scope_data>(module, "halvo_auth_sdk.middleware.CentralAuthScope", 0,
                                         {});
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

    bootstrap_code = make_code(rt, source_name, n.bootstrap_name.get(), n.bootstrap_qualname.get(), 0,
                               {"route", "path", "methods", "m", "e", "SERVICE_NAME", "SERVICE_BASE_URL",
                                "AUTH_REGISTER_URL", "HALVO_SECRET", "client", "resp"});
    guard_code = make_code(rt, source_name, n.guard_name.get(), n.guard_qualname.get(), 2,
                           {"request", "call_next", "path", "token", "auth", "client", "res", "data"});

    guard.build();
    identity.build();
    registration_prefixes = ref::steal(Py_BuildValue("(sss)", "/docs", "/openapi", "/__halvo__"));
    default_public_paths = ref::steal(PyTuple_New(std::size(guard::default_public_paths)));
    {
        Py_ssize_t i = 0;
        for (std::string_view p : guard::default_public_paths)
            PyTuple_SET_ITEM(default_public_paths.get(), i++,
                             ref::steal(PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()))).release());
    }
    kw_status_code = keywords<1>::make({"status_code"});
    kw_timeout = keywords<1>::make({"timeout"});
    kw_headers = keywords<1>::make({"headers"});
    kw_auth = keywords<1>::make({"auth"});
    kw_app = keywords<1>::make({"app"});
    kw_file = keywords<1>::make({"file"});
    kw_params_headers = keywords<2>::make({"params", "headers"});
    kw_timeout_verify = keywords<2>::make({"timeout", "verify"});
    kw_request_call_next = keywords<2>::make({"request", "call_next"});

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
    {
        // Routers that predate it match scope["path"] itself.
        ref utils = ref::steal_or_null(PyImport_ImportModule("starlette._utils"));
        if (!utils) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_current();
            PyErr_Clear();
        } else {
            get_route_path = getattr_or(utils.get(), n.get_route_path.get(), ref());
        }
    }
    bind(module, "REGISTERED_ROUTES", ref::steal(PyList_New(0)).get());
    bind(module, "add_central_auth",
         ref::steal(PyCFunction_NewEx(&add_central_auth_def, module, n.module_name.get())).get());
}

}  // namespace

HALVO_MODULE(middleware, middleware_state)
