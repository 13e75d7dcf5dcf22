// halvo_auth_sdk.asgi: CentralAuthMiddleware, the whole kit as one pure ASGI
// middleware. The guard decides on the ASGI scope itself (the routed path,
// the raw header bytes, the cookie parsed here) and answers with ASGI
// messages of its own, so a request costs no framework objects; the internal
// routes endpoint, the start-up registration and closing the introspection
// pool ride on the same scopes.
#include "guard_rules.hpp"
#include "native_types.hpp"
#include "routes.hpp"

#include <structmember.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvo;
namespace rules = halvo::guard;

constexpr const char* module_name = "halvo_auth_sdk.asgi";

// ---------------------------------------------------------------------------
// Module state: every Python object the module uses, built in exec. Listed
// once; traverse and clear are derived from the list.

#define ASGI_TEXTS(X)                                                                                        \
    X(s_type, "type") X(s_http, "http") X(s_websocket, "websocket") X(s_lifespan, "lifespan")              \
    X(s_path, "path") X(s_root_path, "root_path") X(s_headers, "headers") X(s_method, "method")            \
    X(s_state, "state") X(s_user, "user") X(s_roles, "roles") X(s_app, "app") X(s_routes, "routes")        \
    X(s_status, "status") X(s_body, "body") X(s_code, "code") X(s_active, "active")                        \
    X(s_response_start, "http.response.start") X(s_response_body, "http.response.body")                    \
    X(s_websocket_close, "websocket.close") X(s_startup_complete, "lifespan.startup.complete")              \
    X(s_shutdown_complete, "lifespan.shutdown.complete") X(s_shutdown_failed, "lifespan.shutdown.failed")  \
    X(s_cached, "cached") X(s_introspect, "introspect") X(s_aclose, "aclose") X(s_post, "post")           \
    X(s_scope, "scope") X(s_receive, "receive") X(s_send, "send") X(s_message, "message")                  \
    X(s_debug, "debug") X(s_info, "info") X(s_warning, "warning") X(s_error, "error")                      \
    X(s_status_code, "status_code") X(s_text, "text") X(s_name, "name") X(s_base_url, "base_url")          \
    X(s_secret_header, "X-Halvo-Service-Secret") X(s_secret_name, "HALVO_SERVICE_SECRET")                  \
    X(s_call_name, "__call__") X(s_call_qualname, "CentralAuthMiddleware.__call__")                        \
    X(s_send_name, "send") X(s_send_qualname, "CentralAuthMiddleware.lifespan_send")                       \
    X(s_dunder_name, "__name__") X(s_async_client, "AsyncClient") X(s_sort, "sort")                \
    X(s_redirect_query, "?redirect_url=") X(s_location_safe, ":/%#?=@[]!$&'()*+,;") X(s_empty, "") X(s_get, "get")

#define ASGI_OBJECTS(X)                                                                                      \
    X(middleware_type) X(send_wrapper_type) X(logger) X(get_secret) X(quote) X(compare_digest)             \
    X(json_dumps) X(url_class) X(engine_class) X(httpx) X(route_sort_key) X(getenv)                \
    X(internal_paths) X(listing_prefixes) X(registration_prefixes)                                         \
    X(kw_scope) X(kw_safe) X(kw_key) X(kw_engine) X(kw_json) X(kw_post) X(kw_timeout)                    \
    X(body_unauthorized) X(body_expired) X(body_unreachable) X(body_cross_origin) X(body_forbidden)        \
    X(body_not_allowed) X(body_empty) X(h_json) X(h_www_bearer) X(h_www_invalid) X(h_allow)               \
    X(h_length_zero) X(json_separators)

struct asgi_state {
    state_header header;
    runtime rt;          // the native coroutine types
    route_names route;   // the names the route walk uses
    // The framework's router strips the root path before matching (its
    // get_route_path); older releases match on scope["path"] as it is.
    bool router_strips_root_path;
#define DECLARE_TEXT(field, value) PyObject* field = nullptr;
#define DECLARE_OBJECT(field) PyObject* field = nullptr;
    ASGI_TEXTS(DECLARE_TEXT)
    ASGI_OBJECTS(DECLARE_OBJECT)
#undef DECLARE_TEXT
#undef DECLARE_OBJECT

#define TIE_TEXT(field, value) field,
#define TIE_OBJECT(field) field,
    auto fields() { return std::tie(ASGI_TEXTS(TIE_TEXT) ASGI_OBJECTS(TIE_OBJECT) rt); }
#undef TIE_TEXT
#undef TIE_OBJECT
    auto names() { return std::tie(rt.names, route); }
    void build(PyObject* module);
};

asgi_state* state_of(PyObject* module) { return static_cast<asgi_state*>(PyModule_GetState(module)); }

// Text of a str as UTF-8 (empty when it has none, e.g. lone surrogates,
// which then match no configured path).
std::string_view utf8_of(PyObject* text)
{
    if (!text || !PyUnicode_Check(text)) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

// scope[key] as a borrowed reference, or NULL when absent.
PyObject* scope_item(PyObject* scope, PyObject* key)
{
    if (PyDict_CheckExact(scope)) {
        PyObject* v = PyDict_GetItemWithError(scope, key);
        if (!v && PyErr_Occurred()) raise_current();
        return v;
    }
    PyObject* v = PyObject_GetItem(scope, key);
    if (v) {
        Py_DECREF(v);  // the scope keeps it alive
        return v;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
    PyErr_Clear();
    return nullptr;
}

void set_item(PyObject* mapping, PyObject* key, PyObject* value)
{
    if (PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value) : PyObject_SetItem(mapping, key, value))
        raise_current();
}

bool is_text(PyObject* value, PyObject* expected)
{
    if (value == expected) return true;
    return value && PyUnicode_Check(value) && PyUnicode_Compare(value, expected) == 0;
}

// ---------------------------------------------------------------------------
// The middleware object.

// What the guard reads as C++ on every request.
struct settings {
    std::vector<std::string> internal_paths;
    std::vector<std::string> public_paths;
    std::vector<std::string> trusted_origins;  // lower-cased, without a trailing "/"
    bool register_at_startup = true;
};

// The middleware object: the options as given (or as read from the
// environment), the engine built from them, and their C++ form.
struct middleware_data {
    vectorcallfunc vectorcall;
    asgi_state* st;  // the state of `module`, which this object keeps alive
    settings* config = nullptr;  // owned
    PyObject *module = nullptr, *app = nullptr;
    // The options, as given or as read from the environment.
    PyObject *introspect_url = nullptr, *login_url = nullptr, *client_id = nullptr, *client_secret = nullptr;
    PyObject *register_url = nullptr, *service_name = nullptr, *service_base_url = nullptr, *service_secret = nullptr;
    PyObject *public_paths = nullptr, *trusted_origins = nullptr, *timeout = nullptr;
    PyObject* engine = nullptr;        // the introspection engine, or None
    PyObject* login_prefix = nullptr;  // login_url + "?redirect_url=", or None

    auto fields()
    {
        return std::tie(module, app, introspect_url, login_url, client_id, client_secret, register_url, service_name,
                        service_base_url, service_secret, engine, public_paths, trusted_origins, login_prefix,
                        timeout);
    }
    ~middleware_data() { delete config; }
};

using middleware_object = gc_object<middleware_data>;

middleware_data* as_middleware(PyObject* o) { return &middleware_object::of(o); }

// ----- logging ----------------------------------------------------------------

// logger.<level>(format, args...). Never given a token or a secret.
template <class... A>
void report(asgi_state& st, PyObject* level, const char* format, A... args)
{
    ref text_format = text(format);
    call_method(st.logger, level, text_format.get(), args...);
}

// ----- answers ------------------------------------------------------------------

// A fresh message each time: servers and outer middleware may change the
// messages (and their header lists) they are given.
ref start_message(asgi_state& st, long status, std::initializer_list<PyObject*> headers)
{
    ref list = ref::steal(PyList_New(static_cast<Py_ssize_t>(headers.size())));
    Py_ssize_t i = 0;
    for (PyObject* h : headers) PyList_SET_ITEM(list.get(), i++, Py_NewRef(h));
    ref code = integer(status);
    return dict({{st.s_type, st.s_response_start}, {st.s_status, code.get()}, {st.s_headers, list.get()}});
}

ref body_message(asgi_state& st, PyObject* body)
{
    return dict({{st.s_type, st.s_response_body}, {st.s_body, body}});
}

// What the guard sends instead of calling the application.
struct reply {
    ref start, body;
};

// A JSON answer from a body prepared at import: [content-length, content-type(, www-authenticate)].
reply json_reply(asgi_state& st, long status, PyObject* prepared, PyObject* extra_header = nullptr)
{
    // prepared is a tuple (body, content-length header)
    PyObject* body = PyTuple_GET_ITEM(prepared, 0);
    PyObject* length = PyTuple_GET_ITEM(prepared, 1);
    reply r;
    if (extra_header) r.start = start_message(st, status, {length, st.h_json, extra_header});
    else r.start = start_message(st, status, {length, st.h_json});
    r.body = body_message(st, body);
    return r;
}

// ---------------------------------------------------------------------------
// The request headers the guard reads: the first of each name, as the
// framework's request.headers.get gives it.

struct request_headers {
    std::optional<std::string_view> authorization, cookie, accept, host, origin, sec_fetch_site, service_secret;
};

void note_header(request_headers& h, std::string_view name, std::string_view value)
{
    auto first = [&](std::optional<std::string_view>& slot) {
        if (!slot) slot = value;
    };
    switch (name.size()) {
    case 4:
        if (name == "host") first(h.host);
        break;
    case 6:
        if (name == "cookie") first(h.cookie);
        else if (name == "accept") first(h.accept);
        else if (name == "origin") first(h.origin);
        break;
    case 13:
        if (name == "authorization") first(h.authorization);
        break;
    case 14:
        if (name == "sec-fetch-site") first(h.sec_fetch_site);
        break;
    case 22:
        if (name == "x-halvo-service-secret") first(h.service_secret);
        break;
    default:
        break;
    }
}

std::string_view bytes_view(PyObject* b)
{
    return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// The views point into the scope's header bytes; they are used before
// anything can run that might change the scope.
request_headers read_headers(asgi_state& st, PyObject* scope)
{
    request_headers h;
    PyObject* headers = scope_item(scope, st.s_headers);
    if (!headers) return h;
    ref sequence = ref::steal(PySequence_Fast(headers, "scope[\"headers\"] must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    PyObject** items = PySequence_Fast_ITEMS(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = items[i];
        PyObject *name, *value;
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
            name = PyTuple_GET_ITEM(pair, 0);
            value = PyTuple_GET_ITEM(pair, 1);
        } else if (PyList_CheckExact(pair) && PyList_GET_SIZE(pair) == 2) {
            name = PyList_GET_ITEM(pair, 0);
            value = PyList_GET_ITEM(pair, 1);
        } else {
            continue;
        }
        if (!PyBytes_Check(name) || !PyBytes_Check(value)) continue;
        note_header(h, bytes_view(name), bytes_view(value));
    }
    return h;
}

// The routed path: scope["path"] less root_path, as the router strips it.
std::string_view routed_path_of(asgi_state& st, PyObject* scope)
{
    std::string_view path = utf8_of(scope_item(scope, st.s_path));
    if (!st.router_strips_root_path) return path;
    PyObject* root = scope_item(scope, st.s_root_path);
    if (!root || (PyUnicode_Check(root) && PyUnicode_GET_LENGTH(root) == 0)) return path;
    return rules::routed_path(path, utf8_of(root));
}

// scope["state"], created when the server gave none.
PyObject* state_mapping(asgi_state& st, PyObject* scope)
{
    PyObject* state = scope_item(scope, st.s_state);
    if (state) return state;
    ref fresh = ref::steal(PyDict_New());
    set_item(scope, st.s_state, fresh.get());
    return fresh.get();  // the scope keeps it
}

void set_identity(asgi_state& st, PyObject* scope, PyObject* user, PyObject* roles)
{
    PyObject* state = state_mapping(st, scope);
    set_item(state, st.s_user, user);
    set_item(state, st.s_roles, roles);
}

void set_anonymous(asgi_state& st, PyObject* scope)
{
    ref roles = ref::steal(PyList_New(0));
    set_identity(st, scope, Py_None, roles.get());
}

// ---------------------------------------------------------------------------
// The guard, for HTTP requests and websocket handshakes on guarded paths.

// What happens to a guarded request: the central service must be asked, the
// application is called, or the guard answers (a response, or closing a
// websocket before it is accepted).
enum class verdict { introspect, admit, reply, close };

struct guard_call : record<guard_call> {
    ref self, scope, receive, send, token, data, start, body, path;
    auto fields() { return std::tie(self, scope, receive, send, token, data, start, body, path); }
    bool websocket = false;
    bool wants_html = false;
    verdict next = verdict::introspect;
};


// The login page with the requested URL (as the framework rebuilds it) as an
// encoded query value; the location is then quoted as the framework's
// redirect quotes it.
reply login_redirect(asgi_state& st, middleware_data* self, PyObject* scope)
{
    ref url = call_kw(st.url_class, {}, st.kw_scope, {scope});
    ref url_text = ref::steal(PyObject_Str(url.get()));
    ref encoded = call_kw(st.quote, {url_text.get()}, st.kw_safe, {st.s_empty});
    ref location = ref::steal(PyUnicode_Concat(self->login_prefix, encoded.get()));
    ref quoted = call_kw(st.quote, {location.get()}, st.kw_safe, {st.s_location_safe});
    ref raw = ref::steal(PyUnicode_AsLatin1String(quoted.get()));
    ref location_header = ref::steal(Py_BuildValue("(yO)", "location", raw.get()));
    reply r;
    r.start = start_message(st, 307, {st.h_length_zero, location_header.get()});
    r.body = body_message(st, st.body_empty);
    return r;
}

// Without a usable token: a browser goes to the login page (when one is
// configured), any other client gets 401 with a Bearer challenge.
verdict refuse_without_identity(asgi_state& st, guard_call& f, bool token_was_inactive)
{
    middleware_data* self = as_middleware(f.self.get());
    if (f.websocket) return verdict::close;
    if (f.wants_html && self->login_prefix != Py_None) {
        reply r = login_redirect(st, self, f.scope.get());
        f.start = std::move(r.start);
        f.body = std::move(r.body);
        return verdict::reply;
    }
    reply r = token_was_inactive ? json_reply(st, 401, st.body_expired, st.h_www_invalid)
                                 : json_reply(st, 401, st.body_unauthorized, st.h_www_bearer);
    f.start = std::move(r.start);
    f.body = std::move(r.body);
    return verdict::reply;
}

verdict refuse(guard_call& f, reply r)
{
    if (f.websocket) return verdict::close;
    f.start = std::move(r.start);
    f.body = std::move(r.body);
    return verdict::reply;
}

// Everything decided before the central service is asked: the token and
// where it came from, the cross-origin rules.
verdict first_look(asgi_state& st, guard_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    PyObject* scope = f.scope.get();
    request_headers h = read_headers(st, scope);
    f.wants_html = rules::wants_html(h.accept);

    bool from_cookie = false;
    std::string_view token = rules::bearer_token(h.authorization);
    std::optional<std::string> cookie_token;
    if (token.empty() && h.cookie) {
        cookie_token = rules::parse_cookie(*h.cookie, "access_token");
        if (cookie_token && rules::usable_token(*cookie_token)) {
            token = *cookie_token;
            from_cookie = true;
        }
    }
    if (token.empty()) {
        report(st, st.s_debug, "refused %r: no usable token", f.path.get());
        return refuse_without_identity(st, f, false);
    }

    if (from_cookie) {
        bool refused;
        if (f.websocket) {
            refused = rules::cross_site_websocket(h.origin, h.host, self->config->trusted_origins);
        } else {
            std::string_view method = utf8_of(scope_item(scope, st.s_method));
            refused = rules::cross_origin_cookie_write(method, h.sec_fetch_site, h.origin, h.host,
                                                       self->config->trusted_origins);
        }
        if (refused) {
            report(st, st.s_warning, "refused %r: cross-origin use of the session cookie", f.path.get());
            return refuse(f, json_reply(st, 403, st.body_cross_origin));
        }
    }
    f.token = ref::steal(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    return verdict::introspect;
}

// The central service's answer decides: only a JSON object whose "active"
// is exactly true admits.
verdict judge(asgi_state& st, guard_call& f)
{
    PyObject* data = f.data.get();
    if (!PyDict_Check(data)) {
        report(st, st.s_warning, "refused %r: the introspection answer is not a JSON object", f.path.get());
        return refuse(f, json_reply(st, 503, st.body_unreachable));
    }
    ref active = mapping_get(data, st.s_active, st.s_get);
    if (active.get() != Py_True) {
        report(st, st.s_info, "refused %r: token not active", f.path.get());
        return refuse_without_identity(st, f, true);
    }
    ref user = mapping_get(data, st.s_user, st.s_get);
    ref roles = mapping_get(data, st.s_roles, st.s_get);
    set_identity(st, f.scope.get(), user.get(), roles.get());
    return verdict::admit;
}

// Everything that can be decided without waiting: the token, the
// cross-origin rules, and the answer of the cache when it has one. A request
// admitted from the cache never needs a coroutine of the guard's own.
verdict decide_now(asgi_state& st, guard_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    verdict v = first_look(st, f);
    if (v != verdict::introspect) return v;
    if (self->engine == Py_None) {
        report(st, st.s_error, "refused %r: the introspection URL or client credentials are not set", f.path.get());
        return refuse(f, json_reply(st, 503, st.body_unreachable));
    }
    f.data = call_method(self->engine, st.s_cached, f.token.get());
    if (f.data.get() == Py_None) return verdict::introspect;
    f.token.reset();
    v = judge(st, f);
    f.data.reset();
    return v;
}

body guard(guard_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    asgi_state& st = *self->st;

    if (f.next == verdict::introspect) {
        bool failed = false;
        try {
            ref asking = call_method(self->engine, st.s_introspect, f.token.get());
            f.data = co_await await_object(std::move(asking));
        } catch (const python_error&) {
            // Cancellation and the like leave the guard; any Exception means
            // the exchange failed.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            saved_error error;
            error.fetch();
            ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error.value())), st.s_dunder_name);
            ref message = ref::steal(PyObject_Str(error.value()));
            report(st, st.s_warning, "refused %r: introspection failed (%s: %s)", f.path.get(), kind.get(),
                   message.get());
            failed = true;
        }
        f.token.reset();
        if (failed) f.next = refuse(f, json_reply(st, 503, st.body_unreachable));
        else f.next = judge(st, f);
        f.data.reset();
    }

    if (f.next == verdict::admit)
        co_return co_await await_object(call(self->app, f.scope.get(), f.receive.get(), f.send.get()));

    if (f.next == verdict::close) {
        // Closed before it is accepted: the server answers the handshake with 403.
        ref code = integer(1008);
        ref message = dict({{st.s_type, st.s_websocket_close}, {st.s_code, code.get()}});
        ref sending = call(f.send.get(), message.get());
        message.reset();
        co_await await_object(std::move(sending));
        co_return none();
    }
    ref sending = call(f.send.get(), f.start.get());
    f.start.reset();
    co_await await_object(std::move(sending));
    sending = call(f.send.get(), f.body.get());
    f.body.reset();
    co_await await_object(std::move(sending));
    co_return none();
}

// ---------------------------------------------------------------------------
// The internal routes endpoint, answered here so it never reaches the
// application (nor its OpenAPI document).

struct listing_call : record<listing_call> {
    ref self, scope, send, start, body;
    auto fields() { return std::tie(self, scope, send, start, body); }
};

// The secret the caller presented, compared in constant time over the UTF-8
// bytes of both values.
bool secret_matches(asgi_state& st, PyObject* expected, std::optional<std::string_view> received)
{
    if (!received || !truthy(expected)) return false;
    if (!PyUnicode_Check(expected)) return false;
    ref presented = ref::steal(
        PyUnicode_DecodeLatin1(received->data(), static_cast<Py_ssize_t>(received->size()), nullptr));
    ref a = ref::steal(PyUnicode_AsEncodedString(expected, "utf-8", "surrogatepass"));
    ref b = ref::steal(PyUnicode_AsEncodedString(presented.get(), "utf-8", "surrogatepass"));
    return truthy(call(st.compare_digest, a.get(), b.get()).get());
}

ref service_secret(asgi_state& st, middleware_data* self)
{
    if (self->service_secret != Py_None) return ref::borrow(self->service_secret);
    return call(st.get_secret, st.s_secret_name);
}

// The application whose routes are listed: the one the framework put in the
// scope, else the wrapped one.
ref listed_app(asgi_state& st, middleware_data* self, PyObject* scope)
{
    PyObject* app = scope_item(scope, st.s_app);
    return ref::borrow(app ? app : self->app);
}

reply list_routes(asgi_state& st, middleware_data* self, PyObject* scope)
{
    std::string_view method = utf8_of(scope_item(scope, st.s_method));
    if (method != "GET" && method != "HEAD") return json_reply(st, 405, st.body_not_allowed, st.h_allow);

    ref expected = service_secret(st, self);
    request_headers h = read_headers(st, scope);
    if (!secret_matches(st, expected.get(), h.service_secret)) {
        report(st, st.s_warning, "refused the routes listing: wrong or missing service secret");
        return json_reply(st, 403, st.body_forbidden);
    }

    ref records = ref::steal(PyList_New(0));
    ref app = listed_app(st, self, scope);
    ref routes = getattr_or(app.get(), st.s_routes, ref());
    if (routes) {
        for_each_route_record(
            st.route, routes.get(), st.listing_prefixes,
            [&](PyObject* entry) {
                if (PyList_Append(records.get(), entry) < 0) raise_current();
            },
            [] { raise_current(); });
    }
    PyObject* sort_argv[] = {records.get(), st.route_sort_key};
    ref sorted = ref::steal(
        PyObject_VectorcallMethod(st.s_sort, sort_argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_key));
    PyObject* json_argv[] = {nullptr, records.get(), Py_False, Py_False, Py_None, st.json_separators};
    ref rendered = ref::steal(PyObject_Vectorcall(st.json_dumps, json_argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  st.kw_json));
    ref body = ref::steal(PyUnicode_AsUTF8String(rendered.get()));
    ref length = ref::steal(PyBytes_FromFormat("%zd", PyBytes_GET_SIZE(body.get())));
    ref length_pair = ref::steal(Py_BuildValue("(yO)", "content-length", length.get()));
    reply r;
    r.start = start_message(st, 200, {length_pair.get(), st.h_json});
    r.body = body_message(st, body.get());
    return r;
}

body listing(listing_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    asgi_state& st = *self->st;
    {
        reply r = list_routes(st, self, f.scope.get());
        f.start = std::move(r.start);
        f.body = std::move(r.body);
    }
    ref sending = call(f.send.get(), f.start.get());
    f.start.reset();
    co_await await_object(std::move(sending));
    sending = call(f.send.get(), f.body.get());
    f.body.reset();
    co_await await_object(std::move(sending));
    co_return none();
}

// ---------------------------------------------------------------------------
// Lifespan: the application's own start-up runs first; when it reports
// completion the service registers with the central service (a failure is
// logged, never fatal), and the introspection pool is closed when the
// application reports its shut-down.

struct send_wrapper_data {
    vectorcallfunc vectorcall = nullptr;
    ref middleware, scope, send;
    auto fields() { return std::tie(middleware, scope, send); }
};
using send_wrapper_object = gc_object<send_wrapper_data>;

struct lifespan_call : record<lifespan_call> {
    ref self, scope, send, message, secret, client, response;
    saved_error failure;
    auto fields() { return std::tie(self, scope, send, message, secret, client, response, failure); }
};

// Logs an Exception that ended a step of the start-up or shut-down; anything
// else is raised again.
void log_failure(asgi_state& st, const char* what)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    saved_error error;
    error.fetch();
    ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error.value())), st.s_dunder_name);
    ref message = ref::steal(PyObject_Str(error.value()));
    ref label = text(what);
    report(st, st.s_error, "%s failed: %s: %s", label.get(), kind.get(), message.get());
}

Py_ssize_t count_routes(asgi_state& st, middleware_data* self, PyObject* scope)
{
    Py_ssize_t count = 0;
    ref app = listed_app(st, self, scope);
    ref routes = getattr_or(app.get(), st.s_routes, ref());
    if (!routes) return 0;
    for_each_route_record(
        st.route, routes.get(), st.registration_prefixes, [&](PyObject*) { ++count; },
        [&] { log_failure(st, "collecting a route"); });
    return count;
}

// A URL as the log may show it: credentials written into it
// ("https://user:password@host/...") are replaced by "***".
ref without_credentials(PyObject* url)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(url, &size);
    if (!data) raise_current();
    std::string_view text(data, static_cast<std::size_t>(size));
    std::size_t authority = text.find("://");
    if (authority == std::string_view::npos) return ref::borrow(url);
    authority += 3;
    std::size_t end = text.find_first_of("/?#", authority);
    std::size_t at = text.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority).rfind('@');
    if (at == std::string_view::npos) return ref::borrow(url);
    std::string shown;
    shown.append(text.substr(0, authority)).append("***").append(text.substr(authority + at));
    return ref::steal(PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size())));
}

body register_then_forward(lifespan_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    asgi_state& st = *self->st;
    bool attempt = false;
    if (self->config->register_at_startup) {
        try {
            ref count = ref::steal(PyLong_FromSsize_t(count_routes(st, self, f.scope.get())));
            if (self->register_url == Py_None) {
                report(st, st.s_warning, "not registered with the central service: register_url (AUTH_REGISTER_URL) is not set");
            } else {
                ref shown_url = without_credentials(self->register_url);
                report(st, st.s_info, "registering %r at %s with the central service (%s routes)", self->service_name,
                    shown_url.get(), count.get());
                f.secret = service_secret(st, self);
                if (!PyUnicode_Check(f.secret.get()) || PyUnicode_GetLength(f.secret.get()) == 0) {
                    f.secret.reset();
                    report(st, st.s_warning,
                           "not registered with the central service: the service secret (HALVO_SERVICE_SECRET) is not set");
                } else {
                    ref client_class = getattr(st.httpx, st.s_async_client);
                    f.client = call_kw(client_class.get(), {}, st.kw_timeout, {self->timeout});
                    attempt = true;
                }
            }
        } catch (const python_error&) {
            log_failure(st, "registration");
        }
    }
    if (attempt) {
        try {
            ref params = dict({{st.s_name, self->service_name}, {st.s_base_url, self->service_base_url}});
            ref headers = dict({{st.s_secret_header, f.secret.get()}});
            f.secret.reset();
            ref posting = call_method_kw(f.client.get(), st.s_post, {self->register_url}, st.kw_post,
                                         {params.get(), headers.get()});
            params.reset();
            headers.reset();
            f.response = co_await await_object(std::move(posting));
        } catch (const python_error&) {
            f.failure.fetch();
        }
        // The client is closed on every path, a cancelled start-up included;
        // only then does a cancellation (or exit) go on.
        try {
            co_await await_object(call_method(f.client.get(), st.s_aclose));
        } catch (const python_error&) {
            log_failure(st, "closing the registration client");
        }
        f.client.reset();
        if (f.failure && !f.failure.is(PyExc_Exception)) {
            f.failure.restore();
            raise_current();
        }
        try {
            if (f.failure) {
                f.failure.restore();
                raise_current();
            }
            ref status = getattr(f.response.get(), st.s_status_code);
            long code = PyLong_AsLong(status.get());
            if (code >= 200 && code < 300) {
                report(st, st.s_info, "registered with the central service (HTTP %s)", status.get());
            } else {
                ref answer = getattr(f.response.get(), st.s_text);
                ref shortened = ref::steal(PySequence_GetSlice(answer.get(), 0, 200));
                report(st, st.s_warning, "the central service refused the registration (HTTP %s): %s", status.get(),
                    shortened.get());
            }
        } catch (const python_error&) {
            log_failure(st, "registration");
        }
        f.response.reset();
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

body close_then_forward(lifespan_call& f)
{
    middleware_data* self = as_middleware(f.self.get());
    asgi_state& st = *self->st;
    if (self->engine != Py_None) {
        try {
            co_await await_object(call_method(self->engine, st.s_aclose));
        } catch (const python_error&) {
            log_failure(st, "closing the introspection pool");
        }
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

PyObject* send_wrapper_call(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        send_wrapper_data& wrapper = send_wrapper_object::of(o);
        if (!wrapper.middleware || !wrapper.scope || !wrapper.send) {
            PyErr_SetString(PyExc_RuntimeError, "lifespan_send: cleared by the garbage collector");
            raise_current();
        }
        middleware_data* self = as_middleware(wrapper.middleware.get());
        asgi_state& st = *self->st;
        PyObject* const names[] = {st.s_message};
        PyObject* values[1];
        parse_arguments("send", args, nargsf, kwnames, names, values);
        PyObject* message = values[0];
        PyObject* type = PyDict_Check(message) ? scope_item(message, st.s_type) : nullptr;
        body (*run)(lifespan_call&) = nullptr;
        if (is_text(type, st.s_startup_complete)) run = register_then_forward;
        else if (is_text(type, st.s_shutdown_complete) || is_text(type, st.s_shutdown_failed)) run = close_then_forward;
        if (!run) return call(wrapper.send.get(), message).release();
        auto frame = std::make_unique<lifespan_call>();
        frame->self = ref::borrow(wrapper.middleware.get());
        frame->scope = ref::borrow(wrapper.scope.get());
        frame->send = ref::borrow(wrapper.send.get());
        frame->message = ref::borrow(message);
        return start_coroutine(st.rt, nullptr, st.s_send_name, st.s_send_qualname, run, std::move(frame));
    });
}

ref wrap_send(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* send)
{
    return send_wrapper_object::create(reinterpret_cast<PyTypeObject*>(st.send_wrapper_type),
                                       [&](send_wrapper_data& w) {
                                           w.vectorcall = send_wrapper_call;
                                           w.middleware = ref::borrow(middleware);
                                           w.scope = ref::borrow(scope);
                                           w.send = ref::borrow(send);
                                       });
}

// ---------------------------------------------------------------------------
// __call__(scope, receive, send): decide on the scope's type and routed path
// first; what needs no decision goes to the application's own awaitable.

PyObject* middleware_call(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        middleware_data* self = as_middleware(o);
        asgi_state& st = *self->st;
        PyObject* values[3];
        if (!kwnames && PyVectorcall_NARGS(nargsf) == 3) {
            values[0] = args[0];
            values[1] = args[1];
            values[2] = args[2];
        } else {
            PyObject* const names[] = {st.s_scope, st.s_receive, st.s_send};
            parse_arguments("__call__", args, nargsf, kwnames, names, values);
        }
        PyObject *scope = values[0], *receive = values[1], *send = values[2];

        PyObject* type = scope_item(scope, st.s_type);
        bool http = is_text(type, st.s_http);
        bool websocket = !http && is_text(type, st.s_websocket);
        if (!http && !websocket) {
            if (is_text(type, st.s_lifespan)) {
                ref wrapped = wrap_send(st, o, scope, send);
                return call(self->app, scope, receive, wrapped.get()).release();
            }
            return call(self->app, scope, receive, send).release();
        }

        rules::path_kind kind =
            rules::classify_path(routed_path_of(st, scope), self->config->internal_paths, self->config->public_paths);
        if (kind == rules::path_kind::internal && http) {
            auto frame = std::make_unique<listing_call>();
            frame->self = ref::borrow(o);
            frame->scope = ref::borrow(scope);
            frame->send = ref::borrow(send);
            return start_coroutine(st.rt, nullptr, st.s_call_name, st.s_call_qualname, listing, std::move(frame));
        }
        if (kind == rules::path_kind::public_path) {
            set_anonymous(st, scope);
            return call(self->app, scope, receive, send).release();
        }
        auto frame = std::make_unique<guard_call>();
        frame->self = ref::borrow(o);
        frame->scope = ref::borrow(scope);
        frame->receive = ref::borrow(receive);
        frame->send = ref::borrow(send);
        frame->websocket = websocket;
        PyObject* path = scope_item(scope, st.s_path);
        frame->path = ref::borrow(path ? path : Py_None);
        frame->next = decide_now(st, *frame);
        if (frame->next == verdict::admit) return call(self->app, scope, receive, send).release();
        return start_coroutine(st.rt, nullptr, st.s_call_name, st.s_call_qualname, guard, std::move(frame));
    });
}

// `instance.__call__` as the interpreter's tools see it: a coroutine function
// bound to the instance. Servers that pick the ASGI interface by asking
// whether `__call__` is a coroutine function (uvicorn does) then treat a
// middleware wrapped around an application directly as ASGI 3. Calling the
// instance itself takes the vectorcall path above.
PyObject* make_bound_call(PyObject*, PyObject* module, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyTypeObject* middleware_type = reinterpret_cast<PyTypeObject*>(state_of(module)->middleware_type);
    if (nargs < 1 || !PyObject_TypeCheck(args[0], middleware_type)) {
        PyErr_SetString(PyExc_TypeError, "CentralAuthMiddleware.__call__() needs a CentralAuthMiddleware instance");
        return nullptr;
    }
    return middleware_call(args[0], args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
}

// ---------------------------------------------------------------------------
// Construction: CentralAuthMiddleware(app, *, ...). Each option left at None
// is the environment variable add_central_auth reads for it.

[[noreturn]] void option_error(PyObject* kind, const char* option, const char* expectation, PyObject* value)
{
    PyErr_Format(kind, "CentralAuthMiddleware: %s must be %s, got %R", option, expectation, value);
    raise_current();
}

// A text setting: the option when given, else its environment variable; an
// empty value counts as unset (None).
ref text_setting(asgi_state& st, PyObject* value, const char* option, const char* variable)
{
    ref chosen;
    if (value == Py_None) {
        ref name = text(variable);
        chosen = call(st.getenv, name.get());
    } else if (!PyUnicode_Check(value)) {
        option_error(PyExc_TypeError, option, "a str or None", value);
    } else {
        chosen = ref::borrow(value);
    }
    if (chosen.get() != Py_None && PyUnicode_GetLength(chosen.get()) == 0) return none();
    return chosen;
}

bool is_http_url(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() > scheme.size() && rules::equal_ignoring_ascii_case(url.substr(0, scheme.size()), scheme)) {
            std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
        }
    }
    return false;
}

// "scheme://host[:port]" with an http(s) scheme, nothing after the port but
// an optional "/".
bool is_origin(std::string_view origin)
{
    if (!is_http_url(origin)) return false;
    std::string_view authority = origin.substr(origin.find("://") + 3);
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    return !authority.empty() && authority.find_first_of("/?#@") == std::string_view::npos;
}

void require_url(PyObject* value, const char* option, bool relative_allowed)
{
    if (value == Py_None) return;
    std::string_view url = utf8_of(value);
    if (is_http_url(url)) return;
    if (relative_allowed && !url.empty() && url.front() == '/' && url.find_first_of(" \t\r\n") == std::string_view::npos)
        return;
    option_error(PyExc_ValueError, option,
                 relative_allowed ? "an http:// or https:// URL or a path" : "an http:// or https:// URL", value);
}

double number_option(PyObject* value, const char* option, double minimum, bool minimum_allowed)
{
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
        option_error(PyExc_TypeError, option, "a number", value);
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    if (!std::isfinite(v) || v < minimum || (!minimum_allowed && v == minimum))
        option_error(PyExc_ValueError, option, minimum_allowed ? "a finite number >= 0" : "a finite number > 0", value);
    return v;
}

long integer_option(PyObject* value, const char* option, long minimum)
{
    if (PyBool_Check(value) || !PyLong_Check(value)) option_error(PyExc_TypeError, option, "an int", value);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (overflow > 0) return LONG_MAX;
    if (overflow < 0 || v < minimum)
        option_error(PyExc_ValueError, option, minimum == 0 ? "an int >= 0" : "an int >= 1", value);
    return v;
}

// A collection of str (a lone str is refused: it is a common slip for a
// one-element tuple), checked one by one; returned as a tuple.
template <class Check>
ref text_collection(PyObject* value, const char* option, Check&& check)
{
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        option_error(PyExc_TypeError, option, "a collection of str (not a single str)", value);
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
        PyErr_Clear();
        option_error(PyExc_TypeError, option, "a collection of str", value);
    }
    ref it = ref::steal(iterator);
    ref items = ref::steal(PySequence_List(it.get()));
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) option_error(PyExc_TypeError, option, "a collection of str", value);
        check(item);
    }
    return ref::steal(PyList_AsTuple(items.get()));
}

std::vector<std::string> texts_of(PyObject* tuple)
{
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) out.emplace_back(utf8_of(PyTuple_GET_ITEM(tuple, i)));
    return out;
}

void warn_unset(middleware_data* self)
{
    struct {
        PyObject* value;
        const char* label;
    } guard_settings[] = {{self->introspect_url, "introspect_url (AUTH_INTROSPECT_URL)"},
                          {self->login_url, "login_url (AUTH_LOGIN_URL)"},
                          {self->client_id, "client_id (HALVO_CLIENT_ID)"},
                          {self->client_secret, "client_secret (HALVO_CLIENT_SECRET)"}};
    std::string missing;
    for (auto& s : guard_settings) {
        if (s.value != Py_None) continue;
        if (!missing.empty()) missing += ", ";
        missing += s.label;
    }
    if (missing.empty()) return;
    std::string message = "CentralAuthMiddleware: not set: " + missing +
                          "; requests that need them are refused (503 for tokens, 401 instead of the login redirect)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) raise_current();
}

PyObject* middleware_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* keywords[] = {"app", "introspect_url", "login_url", "client_id", "client_secret",
                                         "register_url", "service_name", "service_base_url", "service_secret",
                                         "public_paths", "timeout", "cache_ttl", "cache_size", "max_introspections",
                                         "trusted_origins", "register", nullptr};
        PyObject* app = nullptr;
        PyObject *introspect_url = Py_None, *login_url = Py_None, *client_id = Py_None, *client_secret = Py_None,
                 *register_url = Py_None, *service_name = Py_None, *service_base_url = Py_None,
                 *service_secret = Py_None, *public_paths = nullptr, *timeout = nullptr, *cache_ttl = nullptr,
                 *cache_size = nullptr, *max_introspections = nullptr, *trusted_origins = nullptr,
                 *register_ = Py_True;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOOOOOOOO:CentralAuthMiddleware",
                                         const_cast<char**>(keywords), &app, &introspect_url, &login_url, &client_id,
                                         &client_secret, &register_url, &service_name, &service_base_url,
                                         &service_secret, &public_paths, &timeout, &cache_ttl, &cache_size,
                                         &max_introspections, &trusted_origins, &register_))
            raise_current();

        PyObject* module = PyType_GetModule(type);
        if (!module) raise_current();
        asgi_state& st = *state_of(module);

        if (!PyCallable_Check(app)) option_error(PyExc_TypeError, "app", "an ASGI application (a callable)", app);

        ref owned = middleware_object::create(type, [](middleware_data&) {});
        middleware_data* self = as_middleware(owned.get());
        self->vectorcall = middleware_call;
        self->st = &st;
        self->config = new settings();
        self->module = Py_NewRef(module);
        self->app = Py_NewRef(app);

        self->introspect_url = text_setting(st, introspect_url, "introspect_url", "AUTH_INTROSPECT_URL").release();
        self->login_url = text_setting(st, login_url, "login_url", "AUTH_LOGIN_URL").release();
        self->client_id = text_setting(st, client_id, "client_id", "HALVO_CLIENT_ID").release();
        self->client_secret = text_setting(st, client_secret, "client_secret", "HALVO_CLIENT_SECRET").release();
        self->register_url = text_setting(st, register_url, "register_url", "AUTH_REGISTER_URL").release();
        self->service_name = text_setting(st, service_name, "service_name", "SERVICE_NAME").release();
        self->service_base_url = text_setting(st, service_base_url, "service_base_url", "SERVICE_BASE_URL").release();
        if (service_secret != Py_None && !PyUnicode_Check(service_secret))
            option_error(PyExc_TypeError, "service_secret", "a str or None", service_secret);
        self->service_secret = Py_NewRef(service_secret);
        require_url(self->introspect_url, "introspect_url", false);
        require_url(self->login_url, "login_url", true);
        require_url(self->register_url, "register_url", false);

        if (public_paths) {
            self->public_paths = text_collection(public_paths, "public_paths", [&](PyObject* item) {
                                     std::string_view p = utf8_of(item);
                                     if (p.empty() || p.front() != '/')
                                         option_error(PyExc_ValueError, "public_paths",
                                                      "a collection of paths beginning with \"/\"", public_paths);
                                 }).release();
        } else {
            self->public_paths = Py_BuildValue("(sss)", "/health", "/docs", "/openapi.json");
            if (!self->public_paths) raise_current();
        }
        if (!trusted_origins) trusted_origins = PyTuple_New(0);
        else Py_INCREF(trusted_origins);
        ref trusted_owned = ref::steal(trusted_origins);
        self->trusted_origins = text_collection(trusted_origins, "trusted_origins", [&](PyObject* item) {
                                    if (!is_origin(utf8_of(item)))
                                        option_error(PyExc_ValueError, "trusted_origins",
                                                     "a collection of origins such as \"https://app.example.com\"",
                                                     trusted_origins);
                                }).release();

        ref default_timeout = ref::steal(PyFloat_FromDouble(3.0));
        double timeout_s = number_option(timeout ? timeout : default_timeout.get(), "timeout", 0.0, false);
        double cache_ttl_s = cache_ttl ? number_option(cache_ttl, "cache_ttl", 0.0, true) : 0.0;
        long cache_entries = cache_size ? integer_option(cache_size, "cache_size", 0) : 10000;
        long in_flight = max_introspections ? integer_option(max_introspections, "max_introspections", 1) : 100;
        if (!PyBool_Check(register_)) option_error(PyExc_TypeError, "register", "a bool", register_);
        self->timeout = PyFloat_FromDouble(timeout_s);
        if (!self->timeout) raise_current();

        self->config->internal_paths = texts_of(st.internal_paths);
        self->config->public_paths = texts_of(self->public_paths);
        for (const std::string& origin : texts_of(self->trusted_origins))
            self->config->trusted_origins.push_back(origin.substr(0, origin.find_last_not_of('/') + 1));
        self->config->register_at_startup = register_ == Py_True;

        if (self->login_url != Py_None) {
            self->login_prefix = PyUnicode_Concat(self->login_url, st.s_redirect_query);
            if (!self->login_prefix) raise_current();
        } else {
            self->login_prefix = Py_NewRef(Py_None);
        }

        if (self->introspect_url != Py_None && self->client_id != Py_None && self->client_secret != Py_None) {
            ref ttl = ref::steal(PyFloat_FromDouble(cache_ttl_s));
            ref entries = ref::steal(PyLong_FromLong(cache_entries));
            ref bound = ref::steal(PyLong_FromLong(in_flight));
            self->engine = call_kw(st.engine_class, {self->introspect_url, self->client_id, self->client_secret},
                                   st.kw_engine, {self->timeout, ttl.get(), entries.get(), bound.get()})
                               .release();
        } else {
            self->engine = Py_NewRef(Py_None);
        }
        warn_unset(self);
        return owned.release();
    });
}

// ---------------------------------------------------------------------------
// Test hook for the cookie rule: the value of cookie `name` in a Cookie
// header, or None.

PyObject* cookie_value(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs != 2) raise_argument_count("_cookie_value", 2, nargs);
        for (Py_ssize_t i = 0; i < 2; ++i)
            if (!PyBytes_Check(args[i])) {
                PyErr_SetString(PyExc_TypeError, "_cookie_value() takes two bytes arguments");
                raise_current();
            }
        std::optional<std::string> value = rules::parse_cookie(bytes_view(args[0]), bytes_view(args[1]));
        if (!value) Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
    });
}

PyMethodDef module_methods[] = {
    {"_cookie_value", fastcall(cookie_value), METH_FASTCALL,
     "_cookie_value(header, name, /)\n--\n\nThe value of cookie `name` in a Cookie header (bytes), or None."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Module exec.

PyObject* prepared_json(const char* detail)
{
    std::string body = std::string("{\"detail\":\"") + detail + "\"}";
    return Py_BuildValue("(y#(yy))", body.data(), static_cast<Py_ssize_t>(body.size()), "content-length",
                         std::to_string(body.size()).c_str());
}

PyMemberDef middleware_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(middleware_data, vectorcall), READONLY, nullptr},
    {"app", T_OBJECT_EX, HALVO_DATA_OFFSET(middleware_data, app), READONLY, "The wrapped ASGI application."},
    {"engine", T_OBJECT_EX, HALVO_DATA_OFFSET(middleware_data, engine), READONLY,
     "The introspection engine, or None when the introspection settings are incomplete."},
    {nullptr, 0, 0, 0, nullptr}};

PyMemberDef send_wrapper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(send_wrapper_data, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

void exec_asgi(PyObject* module)
{
    asgi_state& st = *state_of(module);
    PyObject* module_dict = PyModule_GetDict(module);
#define MAKE_TEXT(field, value) st.field = ref::steal(PyUnicode_InternFromString(value)).release();
    ASGI_TEXTS(MAKE_TEXT)
#undef MAKE_TEXT

    st.route.build();
    st.rt.build(module, st.header,
                {"halvo_auth_sdk.asgi.coroutine_function", "halvo_auth_sdk.asgi.coroutine",
                 "halvo_auth_sdk.asgi.coroutine_wrapper"});
    st.middleware_type = new_gc_type<middleware_data>(
                             module, "halvo_auth_sdk.asgi.CentralAuthMiddleware", Py_TPFLAGS_HAVE_VECTORCALL,
                             {{Py_tp_new, reinterpret_cast<void*>(middleware_new)},
                              {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                              {Py_tp_members, middleware_members},
                              {Py_tp_doc, const_cast<char*>(
                    "CentralAuthMiddleware(app, *, introspect_url=None, login_url=None, client_id=None, "
                    "client_secret=None, register_url=None, service_name=None, service_base_url=None, "
                    "service_secret=None, public_paths=('/health', '/docs', '/openapi.json'), timeout=3.0, "
                    "cache_ttl=0, cache_size=10000, max_introspections=100, trusted_origins=(), register=True)\n\n"
                    "Guards every HTTP request and websocket handshake of `app` with the central authentication "
                    "service, answers the internal routes endpoint and registers the service at start-up.")}},
                             true)
                             .release();
    {
        ref code = make_code(st.rt, "halvo_auth_sdk/asgi.cpp", st.s_call_name, st.s_call_qualname, 4,
                             {"self", "scope", "receive", "send"});
        ref module_text = text(module_name);
        ref call_function = new_function(st.rt, st.s_call_name, st.s_call_qualname, module_text.get(), code.get(), nullptr,
                                         make_bound_call, module);
        PyObject* type_dict = reinterpret_cast<PyTypeObject*>(st.middleware_type)->tp_dict;
        if (PyDict_SetItem(type_dict, st.s_call_name, call_function.get()) < 0) raise_current();
        PyType_Modified(reinterpret_cast<PyTypeObject*>(st.middleware_type));
    }
    st.send_wrapper_type = new_gc_type<send_wrapper_data>(module, "halvo_auth_sdk.asgi.lifespan_send",
                                                          Py_TPFLAGS_HAVE_VECTORCALL,
                                                          {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                                           {Py_tp_members, send_wrapper_members}})
                               .release();

    st.logger = call(getattr(import_module("logging").get(), text("getLogger").get()).get(),
                     text("halvo_auth_sdk").get())
                    .release();
    st.get_secret = import_from(module_dict, "keystash", "get_secret", 1).release();
    st.quote = getattr(import_module("urllib.parse").get(), text("quote").get()).release();
    st.compare_digest = getattr(import_module("hmac").get(), text("compare_digest").get()).release();
    st.json_dumps = getattr(import_module("json").get(), text("dumps").get()).release();
    st.url_class = getattr(import_module("starlette.datastructures").get(), text("URL").get()).release();
    {
        // Where the framework keeps its router's rule; releases without it
        // route on scope["path"] itself.
        ref utils = ref::steal_or_null(PyImport_ImportModule("starlette._utils"));
        if (!utils) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_current();
            PyErr_Clear();
        }
        st.router_strips_root_path = utils && PyObject_HasAttrString(utils.get(), "get_route_path") == 1;
    }
    st.engine_class = import_from(module_dict, "_introspect", "Engine", 1).release();
    st.httpx = import_module("httpx").release();
    st.route_sort_key = call(getattr(import_module("operator").get(), text("itemgetter").get()).get(), st.s_path,
                             st.s_method)
                            .release();
    st.getenv = getattr(import_module("os").get(), text("getenv").get()).release();

    // The paths the internal router serves: answered here, from the same list.
    {
        ref router = import_from(module_dict, "halvo_routes", "router", 1);
        ref routes = getattr(router.get(), st.s_routes);
        ref paths = ref::steal(PyList_New(0));
        ref iterator = ref::steal(PyObject_GetIter(routes.get()));
        while (ref route = ref::steal_or_null(PyIter_Next(iterator.get())))
            if (PyList_Append(paths.get(), getattr(route.get(), st.s_path).get()) < 0) raise_current();
        if (PyErr_Occurred()) raise_current();
        st.internal_paths = ref::steal(PyList_AsTuple(paths.get())).release();
    }
    st.listing_prefixes = ref::steal(Py_BuildValue("(ssss)", "/__halvo__", "/openapi", "/docs", "/redoc")).release();
    st.registration_prefixes = ref::steal(Py_BuildValue("(sss)", "/docs", "/openapi", "/__halvo__")).release();

    st.kw_scope = ref::steal(Py_BuildValue("(s)", "scope")).release();
    st.kw_safe = ref::steal(Py_BuildValue("(s)", "safe")).release();
    st.kw_key = ref::steal(Py_BuildValue("(s)", "key")).release();
    st.kw_timeout = ref::steal(Py_BuildValue("(s)", "timeout")).release();
    st.kw_engine =
        ref::steal(Py_BuildValue("(ssss)", "timeout", "cache_ttl", "cache_size", "max_introspections")).release();
    st.kw_json = ref::steal(Py_BuildValue("(ssss)", "ensure_ascii", "allow_nan", "indent", "separators")).release();
    st.kw_post = ref::steal(Py_BuildValue("(ss)", "params", "headers")).release();
    st.json_separators = ref::steal(Py_BuildValue("(ss)", ",", ":")).release();

    st.body_unauthorized = ref::steal(prepared_json("Unauthorized")).release();
    st.body_expired = ref::steal(prepared_json("Session expired")).release();
    st.body_unreachable = ref::steal(prepared_json("Auth service unreachable")).release();
    st.body_cross_origin = ref::steal(prepared_json("Cross-origin request refused")).release();
    st.body_forbidden = ref::steal(prepared_json("Forbidden")).release();
    st.body_not_allowed = ref::steal(prepared_json("Method Not Allowed")).release();
    st.body_empty = ref::steal(PyBytes_FromString("")).release();
    st.h_json = ref::steal(Py_BuildValue("(yy)", "content-type", "application/json")).release();
    st.h_www_bearer = ref::steal(Py_BuildValue("(yy)", "www-authenticate", "Bearer")).release();
    st.h_www_invalid =
        ref::steal(Py_BuildValue("(yy)", "www-authenticate", "Bearer error=\"invalid_token\"")).release();
    st.h_allow = ref::steal(Py_BuildValue("(yy)", "allow", "GET, HEAD")).release();
    st.h_length_zero = ref::steal(Py_BuildValue("(yy)", "content-length", "0")).release();

    bind(module, "CentralAuthMiddleware", st.middleware_type);
}

void asgi_state::build(PyObject* module) { exec_asgi(module); }

}  // namespace

HALVO_MODULE_WITH(asgi, asgi_state,
                  "CentralAuthMiddleware: the central authentication kit as one pure ASGI middleware.",
                  module_methods)
