// halvo_auth_sdk.middleware: add_central_auth(app) ties a FastAPI application
// to the central authentication service: the request guard `central_auth`,
// the start-up registration `halvo_bootstrap`, and the internal router.
//
// The module, one concern a file:
//   middleware.hpp       the module state, the installation record, what the files share
//   module.cpp           add_central_auth(app), and exec: names, types, imports
//   lifespan.cpp         the start-up registration and the lifespan wrapper that runs it
//                        for applications whose own lifespan skips start-up handlers
//   guard.cpp            the HTTP guard (`central_auth`) and the introspection both guards await
//   websocket_guard.cpp  the ASGI layer that guards websocket handshakes
#pragma once

#include "guard_rules.hpp"
#include "guard_support.hpp"
#include "identity.hpp"
#include "native_types.hpp"
#include "routes.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::middleware {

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
inline middleware_state& state_of(PyObject* o)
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
scope_data& scope_of(PyObject* o);

// ---------------------------------------------------------------------------
// `async with`, as the start-up registration and the introspection enter
// and leave their httpx clients.


// The awaitable of `__aenter__` for entering `context`; stores its `__aexit__`.
inline ref enter_call(middleware_state& st, PyObject* context, ref& exit)
{
    PyObject* context_type = reinterpret_cast<PyObject*>(Py_TYPE(context));
    ref enter = getattr(context_type, st.n.aenter.get());
    exit = getattr(context_type, st.n.aexit.get());
    return call(enter.get(), context);
}

// The awaitable of `__aexit__(context, type, value, traceback)` for leaving an
// `async with` block, normally (no error) or with `error`.
inline ref exit_call(PyObject* exit, PyObject* context, const saved_error& error)
{
    if (!error) return call(exit, context, Py_None, Py_None, Py_None);
    PyObject* value = error.value();
    ref traceback = ref::steal_or_null(PyException_GetTraceback(value));
    return call(exit, context, reinterpret_cast<PyObject*>(Py_TYPE(value)), value,
                traceback ? traceback.get() : Py_None);
}

// After `__aexit__` answered `suppressed`: the error the block left with
// goes on unless the context manager suppressed it.
inline void raise_unless_suppressed(saved_error& error, PyObject* suppressed)
{
    if (!error || truthy(suppressed)) return;
    error.restore();
    raise_current();
}

// ---------------------------------------------------------------------------
// Start-up (lifespan.cpp): the start-up handler `halvo_bootstrap`, and the
// wrapper of the application's lifespan context that runs the start-up when
// the application's own lifespan skips start-up handlers.

PyObject* new_bootstrap_call(PyObject* function, PyObject* scope, PyObject* const* args, std::size_t nargsf,
                             PyObject* kwnames);
void wrap_lifespan(middleware_state& st, PyObject* app, PyObject* scope);

// The wrapper (`halvo_lifespan`), called as the router's lifespan context,
// and the session it opens for one lifespan of the application.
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

PyObject* session_aenter(PyObject* self, PyObject*);
PyObject* session_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// ---------------------------------------------------------------------------
// The guard (guard.cpp): the HTTP guard `central_auth`, and the steps the
// websocket guard takes the same way.

PyObject* new_guard_call(PyObject* function, PyObject* scope, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames);

// The path the application's router matches for an ASGI scope. Without a
// root path every router matches scope["path"] as it is, so the router's own
// rule is asked only when there is one to remove.
ref routed_path(middleware_state& st, PyObject* asgi_scope);

// What a request is (see guard::classify_request); `method` is NULL for a
// websocket handshake.
guard::path_kind classify(scope_data& scope, PyObject* path, PyObject* method);

// A token the rules accepted, as the str sent to the central service.
ref token_text(std::string_view token);

// Introspection: the central service's verdict on `token` for the
// installation `scope`, as an awaitable. Its result is the answer when that
// is a JSON object whose "active" is exactly true, False for any other
// object, None when the exchange failed (any Exception) or the answer is not
// an object. Anything that is not an Exception (cancellation, interpreter
// exit) leaves it.
ref start_introspection(middleware_state& st, PyObject* scope, PyObject* token);

// The caller of a request admitted with `data` onto its scope and state;
// false when the answer cannot be handed to the application (nested too
// deeply to copy), which then counts as an unusable answer.
bool admit(middleware_state& st, PyObject* asgi_scope, PyObject* data);

// ---------------------------------------------------------------------------
// The websocket guard (websocket_guard.cpp): a pure ASGI layer in front of
// the application, built by it when it starts (websocket_guard(app, auth)).

struct websocket_guard_data {
    vectorcallfunc vectorcall = nullptr;
    ref app;   // the next ASGI application
    ref auth;  // the CentralAuthScope of the installation
    auto fields() { return std::tie(app, auth); }
};
using websocket_guard_object = gc_object<websocket_guard_data>;

PyObject* websocket_guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace halvo::middleware
