// halvo_auth_sdk.asgi: CentralAuthMiddleware, the whole kit as one pure ASGI
// middleware. The guard decides on the ASGI scope itself (the routed path,
// the raw header bytes, the cookie parsed here) and answers with ASGI
// messages of its own, so a request costs no framework objects; the internal
// routes endpoint, the start-up registration and closing the introspection
// pool ride on the same scopes.
//
// The module, one concern a file:
//   asgi.hpp             the module state, the middleware object, what the files share
//   module.cpp           exec: names, types, imports, prepared answers
//   options.cpp          construction: CentralAuthMiddleware(app, *, ...) and its options
//   dispatch.cpp         __call__: the scope's type and routed path choose what runs
//   scope.cpp            reading the scope (headers, path, state) and sending answers
//   guard.cpp            the guard: token, cross-origin rules, introspection, verdict
//   routes_endpoint.cpp  the internal routes endpoint, answered by the middleware
//   revoke_endpoint.cpp  the internal revocation endpoint, answered by the middleware
//   lifespan.cpp         start-up registration (retried in the background) and closing the
//                        pool at shut-down
//   operations.cpp       what an operator reads: decisions counted, log records
//                        with fields, spans of introspections, stats() and _wrap()
#pragma once

#include "guard_rules.hpp"
#include "guard_support.hpp"
#include "identity.hpp"
#include "native_types.hpp"
#include "resilience.hpp"
#include "routes.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::asgi {

#define ASGI_NAMES(X)                                                        \
    X(type, "type")                                                          \
    X(http, "http")                                                          \
    X(websocket, "websocket")                                                \
    X(lifespan, "lifespan")                                                  \
    X(path, "path")                                                          \
    X(root_path, "root_path")                                                \
    X(headers, "headers")                                                    \
    X(method, "method")                                                      \
    X(state, "state")                                                        \
    X(user, "user")                                                          \
    X(roles, "roles")                                                        \
    X(app, "app")                                                            \
    X(routes, "routes")                                                      \
    X(status, "status")                                                      \
    X(body, "body")                                                          \
    X(code, "code")                                                          \
    X(active, "active")                                                      \
    X(get, "get")                                                            \
    X(response_start, "http.response.start")                                 \
    X(response_body, "http.response.body")                                   \
    X(websocket_close, "websocket.close")                                    \
    X(startup_complete, "lifespan.startup.complete")                         \
    X(shutdown_complete, "lifespan.shutdown.complete")                       \
    X(shutdown_failed, "lifespan.shutdown.failed")                           \
    X(cached, "cached")                                                      \
    X(introspect, "introspect")                                              \
    X(aclose, "aclose")                                                      \
    X(enter, "__enter__")                                                    \
    X(exit, "__exit__")                                                      \
    X(post, "post")                                                          \
    X(scope, "scope")                                                        \
    X(receive, "receive")                                                    \
    X(send, "send")                                                          \
    X(message, "message")                                                    \
    X(debug, "debug")                                                        \
    X(info, "info")                                                          \
    X(warning, "warning")                                                    \
    X(error, "error")                                                        \
    X(status_code, "status_code")                                            \
    X(text, "text")                                                          \
    X(name, "name")                                                          \
    X(base_url, "base_url")                                                  \
    X(dunder_name, "__name__")                                               \
    X(async_client, "AsyncClient")                                           \
    X(secret_header, "X-Halvo-Service-Secret")                               \
    X(secret_name, "HALVO_SERVICE_SECRET")                                   \
    X(location_safe, ":/%#?=@[]!$&'()*+,;")                                  \
    X(call_name, "__call__")                                                 \
    X(call_qualname, "CentralAuthMiddleware.__call__")                       \
    X(send_qualname, "CentralAuthMiddleware.lifespan_send")                  \
    X(is_enabled_for, "isEnabledFor")                                        \
    X(halvo_event, "halvo_event")                                            \
    X(reason, "reason")                                                      \
    X(duration_ms, "duration_ms")                                            \
    X(path_safe, "/!$&'()*+,;=:@")                                           \
    X(start, "start")                                                        \
    X(finish, "finish")                                                      \
    X(attach, "attach")                                                      \
    X(cache_key, "cache_key")                                                \
    X(retry_after, "retry_after")                                            \
    X(create_task, "create_task")                                            \
    X(cancel, "cancel")                                                      \
    X(done, "done")                                                          \
    X(register_name, "register")                                             \
    X(register_qualname, "CentralAuthMiddleware.register")                   \
    X(keep_name, "keep_registered")                                          \
    X(keep_qualname, "CentralAuthMiddleware.keep_registered")
HALVO_NAMES(asgi_names, ASGI_NAMES);

// What exec takes from other modules, by attribute name, and the names it
// gives what it builds.
#define ASGI_IMPORT_NAMES(X)                                                                                   \
    X(getLogger, "getLogger") X(logger_name, "halvo_auth_sdk") X(module_name, "halvo_auth_sdk.asgi")             \
    X(dumps, "dumps") X(URL, "URL") X(getenv, "getenv") X(fail_after, "fail_after")                             \
    X(itemgetter, "itemgetter") X(sleep, "sleep") X(gather, "gather") X(get_running_loop, "_get_running_loop")
HALVO_NAMES(asgi_import_names, ASGI_IMPORT_NAMES);

// A JSON answer prepared at exec: its body and its content-length header.
struct prepared_answer {
    ref body, length;
    auto fields() { return std::tie(body, length); }
};

// Everything the module keeps, built in exec; one list drives traverse and
// clear (module_state_slots).
struct asgi_state {
    state_header header;
    runtime rt;  // the native coroutine types
    asgi_names n;
    asgi_import_names imports;
    route_names route;    // the names the route walk uses
    guard_support guard;  // what both installs share
    identity_support identity;  // the caller as the application sees it
    // The framework's router strips the root path before matching (its
    // get_route_path); older releases match on scope["path"] as it is.
    bool router_strips_root_path = false;

    ref middleware_type, send_wrapper_type;
    ref logger;          // logging.getLogger("halvo_auth_sdk")
    ref get_secret;      // keystash.get_secret
    ref json_dumps, url_class, engine_class, httpx, route_sort_key, getenv;
    ref fail_after;  // anyio.fail_after: a deadline on whichever loop the server runs
    ref revocation;  // _revocation.revocation: the revocation endpoint past its secret
    ref internal_router;  // halvo_routes.router: the endpoints answered here
    ref listing_prefixes, registration_prefixes, json_separators;
    ref sleep, gather, get_running_loop;  // asyncio's, for the background registration
    keywords<1> kw_scope, kw_key, kw_timeout, kw_gather, kw_extra;
    keywords<2> kw_post;
    keywords<4> kw_json;
    keywords<5> kw_shared_cache;
    keywords<9> kw_engine;
    prepared_answer unauthorized, expired, unreachable, cross_origin, forbidden;
    ref body_empty, h_json, h_www_bearer, h_www_invalid, h_length_zero, h_retry_unconfigured;

    auto fields()
    {
        return std::tie(rt, guard, identity, middleware_type, send_wrapper_type, logger, get_secret, json_dumps,
                        url_class, engine_class, httpx, route_sort_key, getenv, fail_after, revocation,
                        internal_router, listing_prefixes, registration_prefixes, json_separators, sleep, gather,
                        get_running_loop, kw_scope, kw_key, kw_timeout, kw_gather, kw_extra, kw_post, kw_engine,
                        kw_json, kw_shared_cache, unauthorized, expired, unreachable, cross_origin, forbidden,
                        body_empty, h_json, h_www_bearer, h_www_invalid, h_length_zero, h_retry_unconfigured);
    }
    auto names() { return std::tie(n, imports, route, rt.names, guard.names, identity.names); }
    void build(PyObject* module);
};

// The state of the module that made `o`'s type (every type of the module is
// made with it and none can be subclassed).
inline asgi_state& state_of(PyObject* o)
{
    return *static_cast<asgi_state*>(PyType_GetModuleState(Py_TYPE(o)));
}

// ---------------------------------------------------------------------------
// The middleware object.

// What the guard reads as C++ on every request.
struct settings {
    std::vector<guard::internal_route> internal_routes;
    // The public paths option, and from each start-up on, the routes marked
    // Public with it.
    std::vector<std::string> public_paths;
    std::vector<std::string> trusted_origins;  // lower-cased, without a trailing "/"
    bool register_at_startup = true;
    double register_interval = 0.0;  // 0: a registration that succeeded is not sent again
};

inline double steady_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double wall_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Where the registration with the central service stands (`registration`).
struct registration_status {
    enum class phase { pending, registered, retrying, stopped, disabled, unconfigured };
    phase state = phase::pending;
    std::size_t attempts = 0;
    std::size_t failures_in_row = 0;  // since the last success: the back-off step
    double registered_at = 0.0;       // wall clock; 0: never
    double retrying_since = 0.0;      // wall clock; 0: not retrying
    std::string last_error;
};

// What the middleware learns while it runs: how the registration stands, and
// the gates that keep a repeated failure to one log line a minute.
struct runtime_status {
    registration_status registration;
    resilience::log_gate failure_log{60.0};
    resilience::log_gate registration_log{60.0};
    std::mt19937 jitter{std::random_device{}()};
};

// What the guard decided, counted as it decides: plain counters that
// stats(), the application's status probe and the metrics read when asked,
// so a request never calls Python to be counted.
struct decision_counts {
    unsigned long long admitted = 0;  // the central service said active
    unsigned long long cached = 0;    // admitted from the cache
    unsigned long long public_path = 0;
    unsigned long long internal = 0;  // the routes endpoint
    unsigned long long no_token = 0;
    unsigned long long inactive = 0;
    unsigned long long cross_origin = 0;
    unsigned long long unavailable = 0;  // answered 503
};

// The options as given (or as read from the environment), the engine built
// from them, and their C++ form.
struct middleware_data {
    vectorcallfunc vectorcall = nullptr;
    settings config;
    runtime_status status;
    decision_counts decisions;
    ref app;
    ref introspect_url, login_url, client_id, client_secret;
    ref register_url, service_name, service_base_url, service_secret;
    ref public_paths, trusted_origins, timeout;
    ref engine;  // the introspection engine, or None
    ref shared;  // the shared cache on Redis (_shared_cache.SharedCache), or None
    ref registration_task;  // the background registration, from start-up to shut-down
    identity_memo identities;  // the callers built from the answers the cache hands out again
    ref tracer;  // _tracing.Tracer with tracing=True, else empty
    PyObject* weakreflist = nullptr;  // the metrics collector refers to its guards weakly
    auto fields()
    {
        return std::tie(app, introspect_url, login_url, client_id, client_secret, register_url, service_name,
                        service_base_url, service_secret, public_paths, trusted_origins, timeout, engine, shared,
                        registration_task, identities, tracer);
    }
};
using middleware_object = gc_object<middleware_data>;

// The middleware `o`, which the collector must not have cleared: a cleared
// one is refused rather than read.
middleware_data& live_middleware(PyObject* o);

// Construction (options.cpp) and the calls (dispatch.cpp).
PyObject* middleware_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* middleware_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
PyObject* bound_call(PyObject* function, PyObject* module, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames);
// stats() and _wrap(app) (operations.cpp).
PyObject* middleware_stats(PyObject* o, PyObject*);
PyObject* middleware_wrap(PyObject* o, PyObject* app);

// ---------------------------------------------------------------------------
// Reading the scope (scope.cpp). ASGI servers hand a plain dict with a list
// of (bytes, bytes) tuples, but an outer middleware may hand any mapping and
// any iterable of pairs: everything read is owned while it is used.

// scope[key] as a new reference, or NULL when absent.
ref scope_item(PyObject* scope, PyObject* key);

// A str of the scope with the UTF-8 view the rules read; empty when absent or
// without UTF-8 (lone surrogates), which then matches no configured path.
struct scope_text {
    ref owner;
    std::string_view view;
};
scope_text scope_text_of(PyObject* scope, PyObject* key);

bool is_text(PyObject* value, PyObject* expected);

// The request headers the guard reads: the first of each name, as the
// framework's request.headers.get gives it. Each value keeps the bytes object
// its view points into.
struct header_value {
    ref owner;
    std::string_view view;
    explicit operator bool() const { return bool(owner); }
};
struct request_headers {
    header_value authorization, cookie, accept, host, origin, sec_fetch_site, service_secret;
};
inline std::optional<std::string_view> value_of(const header_value& h)
{
    if (!h) return std::nullopt;
    return h.view;
}
request_headers read_headers(asgi_state& st, PyObject* scope);

// The routed path: scope["path"] less root_path, as the router strips it.
scope_text routed_path_of(asgi_state& st, PyObject* scope);

// The caller on the scope and on scope["state"] (created when the server
// gave none): admitted with `answer`, or anonymous on a public path.
void set_caller(asgi_state& st, middleware_data& self, PyObject* scope, PyObject* answer);
void set_anonymous(asgi_state& st, PyObject* scope);

// ---------------------------------------------------------------------------
// Answers (scope.cpp): what the middleware sends instead of calling the
// application. An HTTP answer is a start and a body message; a refused
// websocket handshake is one close message (the server then answers 403).

struct reply {
    ref first, second;  // second is NULL for a websocket close
    int visit(visitproc visit, void* arg) const
    {
        if (int r = first.visit(visit, arg)) return r;
        return second.visit(visit, arg);
    }
    void reset() noexcept
    {
        first.reset();
        second.reset();
    }
};

reply http_reply(asgi_state& st, long status, std::initializer_list<PyObject*> headers, PyObject* body);
reply json_reply(asgi_state& st, long status, const prepared_answer& answer, PyObject* extra_header = nullptr);
reply close_reply(asgi_state& st);

// A coroutine that sends the reply's messages through `send`.
ref send_reply(asgi_state& st, PyObject* send, reply r);

// ---------------------------------------------------------------------------
// Logging (operations.cpp). Every record carries the same attributes, for a
// formatter to show or a JSON formatter to write out: halvo_event (what
// happened), reason, path (percent-encoded), status (the HTTP status
// answered, or the central service's) and duration_ms, each None where it
// does not apply. Never a token or a secret.

struct log_fields {
    const char* event;
    const char* reason = nullptr;
    PyObject* path = nullptr;   // scope["path"] as given; escaped here
    long status = 0;            // 0: none
    double duration_ms = -1.0;  // below 0: none
};

bool log_enabled(asgi_state& st, PyObject* level);
ref log_extra(asgi_state& st, const log_fields& fields);

// logger.<level>(format, args..., extra=fields), only when the logger would
// keep the record: a refusal logged at DEBUG costs one check when DEBUG is off.
template <class... A>
void report(asgi_state& st, PyObject* level, const log_fields& fields, const char* format, A... args)
{
    if (!log_enabled(st, level)) return;
    ref extra = log_extra(st, fields);
    ref text_format = text(format);
    call_method_kw(st.logger.get(), level, {text_format.get(), args...}, st.kw_extra, {extra.get()});
}

// Logs the Exception on the error indicator with `format`, which takes
// `subject`, then the exception's class name and message; the fields' reason
// is the class name unless given. Anything that is not an Exception
// (cancellation, exit) is raised again.
void report_exception(asgi_state& st, PyObject* level, log_fields fields, const char* format, PyObject* subject);

// The status a reply answers with (a refused websocket handshake: 403).
long status_of(const reply& r);

// Milliseconds on the steady clock, for durations.
double now_ms();

// ---------------------------------------------------------------------------
// Tracing (operations.cpp), with tracing=True only: each introspection the
// guard asks for is a span of _tracing.Tracer.

// Begins a span for an exchange: sets `span`, and `headers` to the header
// lines that carry its context (None when there are none).
void trace_exchange(asgi_state& st, middleware_data& self, ref& span, ref& headers);
// Ends it with the guard's decision and, for a failed exchange, its error.
void trace_finish(asgi_state& st, PyObject* tracer, PyObject* span, const char* outcome, PyObject* error);
// One span for an introspection the cache answered.
void trace_cached(asgi_state& st, middleware_data& self, const char* outcome);

// Metrics and tracing set up at construction (options.cpp): `registry` is
// the option as given (NULL when not given).
void attach_observers(asgi_state& st, PyObject* module, PyObject* middleware, PyObject* registry, bool tracing);

// ---------------------------------------------------------------------------
// The things a scope can start (guard.cpp, routes_endpoint.cpp,
// revoke_endpoint.cpp, lifespan.cpp). Each returns what __call__ returns: an
// awaitable.

ref start_guard(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send,
                bool websocket);
ref start_listing(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* send);
ref start_revocation(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send);
ref start_lifespan(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send);

// The internal endpoint the middleware adds to the internal router's: the
// central service names the tokens whose cached answers must go.
inline constexpr std::string_view revoke_path = "/__halvo__/revoke";

// Whether the request carries the service secret in X-Halvo-Service-Secret
// (compared in constant time); both internal endpoints ask it.
bool presents_service_secret(asgi_state& st, middleware_data& self, PyObject* scope);

// `registration` as a dict (lifespan.cpp).
ref registration_dict(middleware_data& self);

// The service secret: the option when given, else keystash's.
ref service_secret(asgi_state& st, middleware_data& self);
// The application whose routes are listed and registered: the one the
// framework put in the scope, else the wrapped one.
ref listed_app(asgi_state& st, middleware_data& self, PyObject* scope);

// The lifespan's send wrapper (lifespan.cpp).
struct send_wrapper_data {
    vectorcallfunc vectorcall = nullptr;
    ref middleware, scope, send;
    auto fields() { return std::tie(middleware, scope, send); }
};
using send_wrapper_object = gc_object<send_wrapper_data>;

}  // namespace halvo::asgi
