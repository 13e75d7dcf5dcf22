// halvo_auth_sdk.middleware: add_central_auth(app) ties a FastAPI application
// to the central authentication service: the request guard `central_auth`,
// the start-up registration `halvo_bootstrap`, and the internal router.
#include "coroutine.hpp"
#include "guard_rules.hpp"
#include "routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace halvo;

constexpr const char* module_name = "halvo_auth_sdk.middleware";
constexpr const char* source_name = "halvo_auth_sdk/middleware.cpp";

PyObject* module_dict = nullptr;  // borrowed; the module lives for the process
PyObject* print = nullptr;        // the builtin print, taken once at import

ref lookup(PyObject* name) { return halvo::lookup(module_dict, name); }

template <class... A>
void say(A... args)
{
    call(print, args...);
}

// ---------------------------------------------------------------------------
// CentralAuthScope: the closure record of one add_central_auth call.

struct scope_object {
    PyObject_HEAD
    PyObject* AUTH_INTROSPECT_URL;
    PyObject* AUTH_LOGIN_URL;
    PyObject* CLIENT_ID;
    PyObject* CLIENT_SECRET;
    PyObject* app;
    // The paths the internal router serves, as it served them at install:
    // the only paths that reach it without the guard.
    PyObject* internal_paths;
    // Start-ups run so far for this installation (by the start-up handler or
    // by the lifespan wrapper); tells the wrapper whether the handler ran.
    std::uint64_t bootstrap_runs;
};

PyTypeObject* scope_type = nullptr;
PyTypeObject* lifespan_type = nullptr;
PyTypeObject* lifespan_session_type = nullptr;

scope_object* as_scope(PyObject* o) { return reinterpret_cast<scope_object*>(o); }

int scope_traverse(PyObject* o, visitproc visit, void* arg)
{
    scope_object* s = as_scope(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->AUTH_INTROSPECT_URL);
    Py_VISIT(s->AUTH_LOGIN_URL);
    Py_VISIT(s->CLIENT_ID);
    Py_VISIT(s->CLIENT_SECRET);
    Py_VISIT(s->app);
    Py_VISIT(s->internal_paths);
    return 0;
}

int scope_clear(PyObject* o)
{
    scope_object* s = as_scope(o);
    for (PyObject** field : {&s->AUTH_INTROSPECT_URL, &s->AUTH_LOGIN_URL, &s->CLIENT_ID, &s->CLIENT_SECRET, &s->app,
                              &s->internal_paths})
        Py_XSETREF(*field, Py_NewRef(Py_None));
    return 0;
}

void scope_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    scope_object* s = as_scope(o);
    Py_CLEAR(s->AUTH_INTROSPECT_URL);
    Py_CLEAR(s->AUTH_LOGIN_URL);
    Py_CLEAR(s->CLIENT_ID);
    Py_CLEAR(s->CLIENT_SECRET);
    Py_CLEAR(s->app);
    Py_CLEAR(s->internal_paths);
    tp->tp_free(o);
    Py_DECREF(tp);
}

ref new_scope(PyObject* app)
{
    ref no_paths = ref::steal(PyTuple_New(0));
    auto* s = PyObject_GC_New(scope_object, scope_type);
    if (!s) raise_current();
    s->app = Py_NewRef(app);
    s->AUTH_INTROSPECT_URL = s->AUTH_LOGIN_URL = s->CLIENT_ID = s->CLIENT_SECRET = nullptr;
    s->internal_paths = no_paths.release();
    s->bootstrap_runs = 0;
    PyObject_GC_Track(s);
    return ref::steal(reinterpret_cast<PyObject*>(s));
}

// ---------------------------------------------------------------------------
// Module state: what the guards take from the framework once, at import, and
// the websocket guard's type (reached through the applications that install
// it, never as a module attribute).

struct middleware_state {
    PyTypeObject* websocket_guard_type;
    // The router's own rule for the path it matches (the request path less
    // the root path); NULL for routers that match scope["path"] as it is.
    PyObject* get_route_path;
};

extern PyModuleDef middleware_def;

middleware_state& state_of(PyObject* module) { return *static_cast<middleware_state*>(PyModule_GetState(module)); }

// The state of the module that made `type` (every type of this module is
// made with it, so this cannot miss).
middleware_state& state_of(PyTypeObject* type)
{
    PyObject* module = PyType_GetModuleByDef(type, &middleware_def);
    if (!module) raise_current();
    return state_of(module);
}

// ---------------------------------------------------------------------------
// Start-up registration.

struct bootstrap_call : record<bootstrap_call> {
    ref scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET;
    ref client_context, client_exit, client, resp;
    saved_error escaped;  // what left the client block, until __aexit__ has seen it
    auto fields()
    {
        return std::tie(scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET, client_context,
                        client_exit, client, resp, escaped);
    }
};

void collect_routes(PyObject* app)
{
    static PyObject* const excluded_prefixes =
        ref::steal(Py_BuildValue("(sss)", "/docs", "/openapi", "/__halvo__")).release();
    ref routes = getattr(app, HALVO_STR("routes"));
    for_each_route_record(
        routes.get(), excluded_prefixes,
        [](PyObject* entry) {
            ref registered = lookup(HALVO_STR("REGISTERED_ROUTES"));
            call_method(registered.get(), HALVO_STR("append"), entry);
        },
        [] {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
            saved_error e;
            e.fetch();
            say(HALVO_STR("❌ Error collecting route:"), e.value());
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
ref enter_call(PyObject* context, ref& exit)
{
    PyObject* context_type = reinterpret_cast<PyObject*>(Py_TYPE(context));
    ref enter = getattr(context_type, HALVO_STR("__aenter__"));
    exit = getattr(context_type, HALVO_STR("__aexit__"));
    return call(enter.get(), context);
}

body bootstrap(bootstrap_call& f)
{
    scope_object* scope = as_scope(f.scope.get());
    scope->bootstrap_runs++;

    say(HALVO_STR("🔥 Halvo bootstrap started"));
    call_method(lookup(HALVO_STR("REGISTERED_ROUTES")).get(), HALVO_STR("clear"));
    say(HALVO_STR("📌 Collecting routes..."));
    collect_routes(scope->app);
    say(HALVO_STR("✅ Collected:"), lookup(HALVO_STR("REGISTERED_ROUTES")).get());

    f.SERVICE_NAME = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("SERVICE_NAME"));
    f.SERVICE_BASE_URL = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("SERVICE_BASE_URL"));
    f.AUTH_REGISTER_URL = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("AUTH_REGISTER_URL"));
    f.HALVO_SECRET = call(lookup(HALVO_STR("get_secret")).get(), HALVO_STR("HALVO_SERVICE_SECRET"));

    say(HALVO_STR("\n📡 Registering service with Auth Service..."));
    say(HALVO_STR("SERVICE_NAME ="), f.SERVICE_NAME.get());
    say(HALVO_STR("SERVICE_BASE_URL ="), f.SERVICE_BASE_URL.get());
    say(HALVO_STR("AUTH_REGISTER_URL ="), f.AUTH_REGISTER_URL.get());

    // async with httpx.AsyncClient() as client:
    f.client_context = call(getattr(lookup(HALVO_STR("httpx")).get(), HALVO_STR("AsyncClient")).get());
    f.client = co_await await_object(enter_call(f.client_context.get(), f.client_exit));

    try {
        saved_error failed;
        try {
            ref sending;
            {
                ref params = dict({{HALVO_STR("name"), f.SERVICE_NAME.get()},
                                   {HALVO_STR("base_url"), f.SERVICE_BASE_URL.get()}});
                ref headers = dict({{HALVO_STR("X-Halvo-Service-Secret"), f.HALVO_SECRET.get()}});
                sending = call_method_kw(f.client.get(), HALVO_STR("post"), {f.AUTH_REGISTER_URL.get()},
                                         HALVO_NAMES("params", "headers"), {params.get(), headers.get()});
            }
            f.resp = co_await await_object(std::move(sending));
            ref status = getattr(f.resp.get(), HALVO_STR("status_code"));
            ref body_text = getattr(f.resp.get(), HALVO_STR("text"));
            say(HALVO_STR("📡 Registration Response:"), status.get(), body_text.get());
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            failed.fetch();
        }
        if (failed) say(HALVO_STR("❌ Registration failed:"), failed.value());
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

PyObject* bootstrap_name = nullptr;
PyObject* bootstrap_qualname = nullptr;
PyObject* bootstrap_code = nullptr;

PyObject* start_bootstrap(PyObject* function, PyObject* scope)
{
    auto frame = std::make_unique<bootstrap_call>();
    frame->scope = ref::borrow(scope);
    return start_coroutine(function, bootstrap_name, bootstrap_qualname, bootstrap, std::move(frame));
}

PyObject* new_bootstrap_call(PyObject* function, PyObject* scope, PyObject* const*, std::size_t nargsf,
                             PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        parse_no_arguments("halvo_bootstrap", nargsf, kwnames);
        return start_bootstrap(function, scope);
    });
}

// ---------------------------------------------------------------------------
// Request guard.

// The trust store of every introspection client: built once, by the bound
// httpx module's create_ssl_context() (again only if another module is bound
// later), since building one per client parses the CA bundle each time.
PyObject* shared_ssl_context(PyObject* httpx)
{
    static PyObject* context = nullptr;
    static PyObject* made_by = nullptr;  // the module it came from: another one bound later gets its own
    ref create = getattr_or(httpx, HALVO_STR("create_ssl_context"), ref());
    if (!create) return nullptr;  // a client library without it: the time-out alone
    if (!context || made_by != httpx) {
        PyObject* fresh = call(create.get()).release();
        Py_XSETREF(context, fresh);
        Py_XSETREF(made_by, Py_NewRef(httpx));
    }
    return context;
}

ref json_answer(PyObject* detail, long status)
{
    ref content = dict({{HALVO_STR("detail"), detail}});
    ref code = integer(status);
    return call_kw(lookup(HALVO_STR("JSONResponse")).get(), {content.get()}, HALVO_NAMES("status_code"), {code.get()});
}

// The login page, with the requested URL as an encoded query value.
ref login_redirect(PyObject* login_url, PyObject* request)
{
    static PyObject* quote = getattr(import_module("urllib.parse").get(), HALVO_STR("quote")).release();
    ref url = getattr(request, HALVO_STR("url"));
    ref url_text = ref::steal(PyObject_Str(url.get()));
    ref encoded = call_kw(quote, {url_text.get()}, HALVO_NAMES("safe"), {HALVO_STR("")});
    ref login_text = ref::steal(PyObject_Str(login_url));
    ref location = ref::steal(PyUnicode_Concat(login_text.get(), HALVO_STR("?redirect_url=")));
    location = ref::steal(PyUnicode_Concat(location.get(), encoded.get()));
    return call(lookup(HALVO_STR("RedirectResponse")).get(), location.get());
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

// Text the guard cannot decide without (a path, a method).
std::string_view required_text(PyObject* o, const char* what)
{
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "the request %s must be a str, not %.200s", what, Py_TYPE(o)->tp_name);
        raise_current();
    }
    return *text_view(o);
}

// The str items of a tuple as the rules read them.
struct text_items {
    PyObject* tuple;  // borrowed
    struct iterator {
        PyObject* tuple;
        Py_ssize_t i;
        std::string_view operator*() const { return *text_view(PyTuple_GET_ITEM(tuple, i)); }
        iterator& operator++()
        {
            ++i;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i != other.i; }
    };
    iterator begin() const { return {tuple, 0}; }
    iterator end() const { return {tuple, PyTuple_Check(tuple) ? PyTuple_GET_SIZE(tuple) : 0}; }
};

// The path the application's router matches for an ASGI scope. Without a
// root path every router matches scope["path"] as it is, so the router's own
// rule is asked only when there is one to remove.
ref routed_path(middleware_state& state, PyObject* asgi_scope)
{
    if (state.get_route_path && PyDict_Check(asgi_scope)) {
        PyObject* root_path = PyDict_GetItemWithError(asgi_scope, HALVO_STR("root_path"));
        if (!root_path && PyErr_Occurred()) raise_current();
        if (root_path && !(PyUnicode_Check(root_path) && PyUnicode_GET_LENGTH(root_path) == 0))
            return call(state.get_route_path, asgi_scope);
    } else if (state.get_route_path) {
        return call(state.get_route_path, asgi_scope);
    }
    return ref::steal(PyObject_GetItem(asgi_scope, HALVO_STR("path")));
}

guard::path_kind classify(scope_object* scope, PyObject* path)
{
    return guard::classify_path(required_text(path, "path"), text_items{scope->internal_paths});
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
    ref scope, token, client_context, client_exit, client, res, data;
    saved_error failure, inside;  // held across the client's __aexit__
    auto fields() { return std::tie(scope, token, client_context, client_exit, client, res, data, failure, inside); }
};

body introspection(introspection_call& f)
{
    scope_object* scope = as_scope(f.scope.get());
    try {
        {
            ref httpx = lookup(HALVO_STR("httpx"));
            ref client_class = getattr(httpx.get(), HALVO_STR("AsyncClient"));
            ref timeout = integer(3);
            PyObject* trust = shared_ssl_context(httpx.get());
            if (trust) {
                f.client_context =
                    call_kw(client_class.get(), {}, HALVO_NAMES("timeout", "verify"), {timeout.get(), trust});
            } else {
                f.client_context = call_kw(client_class.get(), {}, HALVO_NAMES("timeout"), {timeout.get()});
            }
        }
        f.client = co_await await_object(enter_call(f.client_context.get(), f.client_exit));
        try {
            ref sending;
            {
                ref bearer = ref::steal(PyNumber_Add(HALVO_STR("Bearer "), f.token.get()));
                ref outgoing = dict({{HALVO_STR("Authorization"), bearer.get()},
                                     {HALVO_STR("X-Client-Id"), scope->CLIENT_ID},
                                     {HALVO_STR("X-Client-Secret"), scope->CLIENT_SECRET}});
                sending = call_method_kw(f.client.get(), HALVO_STR("post"), {scope->AUTH_INTROSPECT_URL},
                                         HALVO_NAMES("headers"), {outgoing.get()});
            }
            f.res = co_await await_object(std::move(sending));
            f.data = call_method(f.res.get(), HALVO_STR("json"));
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
    ref active = mapping_get(f.data.get(), HALVO_STR("active"));
    if (active.get() != Py_True) co_return ref::borrow(Py_False);
    co_return std::move(f.data);
}

ref start_introspection(PyObject* scope, PyObject* token)
{
    auto frame = std::make_unique<introspection_call>();
    frame->scope = ref::borrow(scope);
    frame->token = ref::borrow(token);
    return ref::steal(start_coroutine(nullptr, HALVO_STR("introspect"),
                                      HALVO_STR("add_central_auth.<locals>.introspect"), introspection,
                                      std::move(frame)));
}

// --- HTTP requests

struct guard_call : record<guard_call> {
    ref scope, request, call_next, asgi_scope, path, token, auth, data;
    auto fields() { return std::tie(scope, request, call_next, asgi_scope, path, token, auth, data); }
};

enum class token_source { none, header, cookie };

// The bearer token: from the authorization header ("Bearer <token>", the
// scheme word in any case), else from the access_token cookie. A token that
// could not be forwarded in a header counts as absent.
token_source find_token(guard_call& f)
{
    PyObject* request = f.request.get();
    ref headers = getattr(request, HALVO_STR("headers"));
    f.auth = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("authorization"));
    if (truthy(f.auth.get())) {
        std::string_view token = guard::bearer_token(text_view(f.auth.get()));
        if (!token.empty()) {
            f.token = token_text(token);
            return token_source::header;
        }
    }
    ref cookies = getattr(request, HALVO_STR("cookies"));
    f.token = call_method(cookies.get(), HALVO_STR("get"), HALVO_STR("access_token"));
    std::optional<std::string_view> cookie = text_view(f.token.get());
    if (cookie && guard::usable_token(*cookie)) return token_source::cookie;
    f.token = none();
    return token_source::none;
}

// Without a token: browsers go to the login page, everyone else gets 401.
ref answer_without_token(scope_object* scope, PyObject* request)
{
    ref headers = getattr(request, HALVO_STR("headers"));
    ref accept = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("accept"), HALVO_STR(""));
    if (guard::wants_html(text_view(accept.get()))) return login_redirect(scope->AUTH_LOGIN_URL, request);
    return json_answer(HALVO_STR("Unauthorized"), 401);
}

// A cookie-authenticated write sent by a page of another origin: the browser
// attached the user's cookie to a request the user never made.
bool cross_origin_cookie_write(PyObject* request, PyObject* asgi_scope)
{
    ref method = ref::steal(PyObject_GetItem(asgi_scope, HALVO_STR("method")));
    std::string_view method_text = required_text(method.get(), "method");
    if (guard::is_safe_method(method_text)) return false;
    ref headers = getattr(request, HALVO_STR("headers"));
    ref fetch_site = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("sec-fetch-site"));
    ref origin = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("origin"));
    ref host = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("host"));
    return guard::cross_origin_cookie_write(method_text, text_view(fetch_site.get()), text_view(origin.get()),
                                            text_view(host.get()));
}

body http_guard(guard_call& f)
{
    scope_object* scope = as_scope(f.scope.get());
    PyObject* request = f.request.get();

    // Decided on the path the router will match, never on the URL rebuilt
    // from the Host header: only then is "public" the endpoint that runs.
    f.asgi_scope = getattr(request, HALVO_STR("scope"));
    f.path = routed_path(state_of(Py_TYPE(scope)), f.asgi_scope.get());
    if (classify(scope, f.path.get()) != guard::path_kind::guarded)
        co_return co_await await_object(call(f.call_next.get(), request));

    token_source source = find_token(f);
    if (source == token_source::none) co_return answer_without_token(scope, request);
    if (source == token_source::cookie && cross_origin_cookie_write(request, f.asgi_scope.get()))
        co_return json_answer(HALVO_STR("Cross-origin request refused"), 403);

    f.data = co_await await_object(start_introspection(f.scope.get(), f.token.get()));
    if (f.data.get() == Py_None) co_return json_answer(HALVO_STR("Auth service unreachable"), 503);
    if (f.data.get() == Py_False) co_return json_answer(HALVO_STR("Session expired"), 401);

    PyObject* data = f.data.get();
    ref user = mapping_get(data, HALVO_STR("user"));
    setattr(getattr(request, HALVO_STR("state")).get(), HALVO_STR("user"), user.get());
    ref roles = mapping_get(data, HALVO_STR("roles"));
    setattr(getattr(request, HALVO_STR("state")).get(), HALVO_STR("roles"), roles.get());

    co_return co_await await_object(call(f.call_next.get(), request));
}

PyObject* guard_name = nullptr;
PyObject* guard_qualname = nullptr;
PyObject* guard_code = nullptr;

PyObject* new_guard_call(PyObject* function, PyObject* scope, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        static PyObject* const names[] = {intern("request"), intern("call_next")};
        PyObject* values[2];
        parse_arguments("central_auth", args, nargsf, kwnames, names, values);
        auto frame = std::make_unique<guard_call>();
        frame->scope = ref::borrow(scope);
        frame->request = ref::borrow(values[0]);
        frame->call_next = ref::borrow(values[1]);
        return start_coroutine(function, guard_name, guard_qualname, http_guard, std::move(frame));
    });
}

// --- Websocket handshakes
//
// `app.middleware("http")` never sees websocket connections, so they get a
// pure ASGI layer of their own in front of the application: websocket scopes
// are judged by the same rules as HTTP requests, every other scope goes to
// the application untouched. A refused handshake is closed before it is
// accepted (the server answers 403) and nothing reaches the endpoint.

struct websocket_guard_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* app;   // the next ASGI application
    PyObject* auth;  // the CentralAuthScope of the installation
};

constexpr PyObject* websocket_guard_object::*websocket_guard_fields[] = {&websocket_guard_object::app,
                                                                        &websocket_guard_object::auth};

websocket_guard_object* as_websocket_guard(PyObject* o) { return reinterpret_cast<websocket_guard_object*>(o); }

int websocket_guard_traverse(PyObject* o, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(o));
    for (auto field : websocket_guard_fields) Py_VISIT(as_websocket_guard(o)->*field);
    return 0;
}

int websocket_guard_clear(PyObject* o)
{
    for (auto field : websocket_guard_fields) Py_CLEAR(as_websocket_guard(o)->*field);
    return 0;
}

void websocket_guard_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    websocket_guard_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

struct handshake_call : record<handshake_call> {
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
    ref headers = ref::steal(PyObject_GetItem(f.asgi_scope.get(), HALVO_STR("headers")));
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

ref refuse_handshake(PyObject* send)
{
    ref code = integer(1008);  // policy violation
    ref message = dict({{HALVO_STR("type"), HALVO_STR("websocket.close")}, {HALVO_STR("code"), code.get()}});
    return call(send, message.get());
}

body websocket_guard(handshake_call& f)
{
    websocket_guard_object* self = as_websocket_guard(f.guard.get());
    scope_object* scope = as_scope(self->auth);
    middleware_state& state = state_of(Py_TYPE(f.guard.get()));

    f.path = routed_path(state, f.asgi_scope.get());
    if (classify(scope, f.path.get()) != guard::path_kind::guarded)
        co_return co_await await_object(call(self->app, f.asgi_scope.get(), f.receive.get(), f.send.get()));

    if (!handshake_token(f)) co_return co_await await_object(refuse_handshake(f.send.get()));
    f.data = co_await await_object(start_introspection(self->auth, f.token.get()));
    if (!PyDict_Check(f.data.get())) co_return co_await await_object(refuse_handshake(f.send.get()));

    // What the endpoint reads as websocket.state.
    {
        ref fresh = ref::steal(PyDict_New());
        ref connection_state =
            call_method(f.asgi_scope.get(), HALVO_STR("setdefault"), HALVO_STR("state"), fresh.get());
        ref user = mapping_get(f.data.get(), HALVO_STR("user"));
        ref roles = mapping_get(f.data.get(), HALVO_STR("roles"));
        if (PyObject_SetItem(connection_state.get(), HALVO_STR("user"), user.get()) < 0) raise_current();
        if (PyObject_SetItem(connection_state.get(), HALVO_STR("roles"), roles.get()) < 0) raise_current();
    }
    co_return co_await await_object(call(self->app, f.asgi_scope.get(), f.receive.get(), f.send.get()));
}

// instance(scope, receive, send), as the ASGI server calls it.
PyObject* websocket_guard_call(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs != 3 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0))
            raise_argument_count("websocket_guard", 3, nargs);
        websocket_guard_object* self = as_websocket_guard(o);
        ref type = ref::steal(PyObject_GetItem(args[0], HALVO_STR("type")));
        if (!equal(type.get(), HALVO_STR("websocket"))) return call(self->app, args[0], args[1], args[2]).release();
        auto frame = std::make_unique<handshake_call>();
        frame->guard = ref::borrow(o);
        frame->asgi_scope = ref::borrow(args[0]);
        frame->receive = ref::borrow(args[1]);
        frame->send = ref::borrow(args[2]);
        return start_coroutine(nullptr, HALVO_STR("websocket_guard"),
                               HALVO_STR("add_central_auth.<locals>.websocket_guard"), websocket_guard,
                               std::move(frame));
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
        if (Py_TYPE(auth) != scope_type) {
            PyErr_SetString(PyExc_TypeError, "websocket_guard() takes the installation of an add_central_auth call");
            raise_current();
        }
        auto* self = reinterpret_cast<websocket_guard_object*>(type->tp_alloc(type, 0));
        if (!self) raise_current();
        self->vectorcall = websocket_guard_call;
        self->app = Py_NewRef(app);
        self->auth = Py_NewRef(auth);
        return reinterpret_cast<PyObject*>(self);
    });
}

PyTypeObject* make_websocket_guard_type(PyObject* module)
{
    PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(websocket_guard_object, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(websocket_guard_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(websocket_guard_dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void*>(websocket_guard_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(websocket_guard_clear)},
                           {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                           {Py_tp_members, members},
                           {0, nullptr}};
    PyType_Spec spec{"halvo_auth_sdk.middleware.websocket_guard", sizeof(websocket_guard_object), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
                     slots};
    return reinterpret_cast<PyTypeObject*>(ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr)).release());
}

// ---------------------------------------------------------------------------
// Lifespan wrapper. A FastAPI application created with its own `lifespan`
// never runs start-up event handlers; the wrapper runs the start-up
// coroutine after the application's lifespan has started, when the handler
// did not run during that start.

struct lifespan_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* scope;
    PyObject* original;  // the lifespan context factory being wrapped
};

struct session_object {
    PyObject_HEAD
    PyObject* scope;
    PyObject* context;  // original(app)
    PyObject* exit;     // type(context).__aexit__
};

struct session_enter_call : record<session_enter_call> {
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
    auto* session = reinterpret_cast<session_object*>(f.session.get());
    scope_object* scope = as_scope(session->scope);
    std::uint64_t runs_before = scope->bootstrap_runs;
    ref entering;
    {
        ref enter = getattr(reinterpret_cast<PyObject*>(Py_TYPE(session->context)), HALVO_STR("__aenter__"));
        entering = call(enter.get(), session->context);
    }
    f.state = co_await await_object(std::move(entering));
    if (scope->bootstrap_runs != runs_before) co_return std::move(f.state);

    try {
        co_await await_object(ref::steal(start_bootstrap(nullptr, session->scope)));
    } catch (const python_error&) {
        f.failed.fetch();
    }
    if (f.failed) {
        // The start-up failed after the application's lifespan began: end
        // that lifespan with the failure, then report it.
        co_await await_object(exit_call(session->exit, session->context, f.failed));
        f.failed.restore();
        raise_current();
    }
    co_return std::move(f.state);
}

body session_exit(session_exit_call& f)
{
    auto* session = reinterpret_cast<session_object*>(f.session.get());
    co_return co_await await_object(
        call(session->exit, session->context, f.type.get(), f.value.get(), f.traceback.get()));
}

PyObject* session_aenter(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&] {
        auto frame = std::make_unique<session_enter_call>();
        frame->session = ref::borrow(self);
        return start_coroutine(nullptr, HALVO_STR("__aenter__"), HALVO_STR("add_central_auth.<locals>.halvo_lifespan.__aenter__"),
                               session_enter, std::move(frame));
    });
}

PyObject* session_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&] {
        if (nargs != 3) raise_argument_count("__aexit__", 3, nargs);
        auto frame = std::make_unique<session_exit_call>();
        frame->session = ref::borrow(self);
        frame->type = ref::borrow(args[0]);
        frame->value = ref::borrow(args[1]);
        frame->traceback = ref::borrow(args[2]);
        return start_coroutine(nullptr, HALVO_STR("__aexit__"), HALVO_STR("add_central_auth.<locals>.halvo_lifespan.__aexit__"),
                               session_exit, std::move(frame));
    });
}

PyObject* lifespan_call(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        auto* self = reinterpret_cast<lifespan_object*>(o);
        static PyObject* const names[] = {intern("app")};
        PyObject* values[1];
        parse_arguments("halvo_lifespan", args, nargsf, kwnames, names, values);
        ref context = call(self->original, values[0]);
        ref exit = getattr(reinterpret_cast<PyObject*>(Py_TYPE(context.get())), HALVO_STR("__aexit__"));
        auto* session = PyObject_GC_New(session_object, lifespan_session_type);
        if (!session) raise_current();
        session->scope = Py_NewRef(self->scope);
        session->context = context.release();
        session->exit = exit.release();
        PyObject_GC_Track(session);
        return reinterpret_cast<PyObject*>(session);
    });
}

int lifespan_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* self = reinterpret_cast<lifespan_object*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->scope);
    Py_VISIT(self->original);
    return 0;
}
int lifespan_clear(PyObject* o)
{
    auto* self = reinterpret_cast<lifespan_object*>(o);
    Py_CLEAR(self->scope);
    Py_CLEAR(self->original);
    return 0;
}
void lifespan_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    lifespan_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
int session_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* self = reinterpret_cast<session_object*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->scope);
    Py_VISIT(self->context);
    Py_VISIT(self->exit);
    return 0;
}
int session_clear(PyObject* o)
{
    auto* self = reinterpret_cast<session_object*>(o);
    Py_CLEAR(self->scope);
    Py_CLEAR(self->context);
    Py_CLEAR(self->exit);
    return 0;
}
void session_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    session_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// Wraps the application's lifespan context so the start-up coroutine runs
// for applications whose lifespan skips start-up handlers. Objects without
// a router lifespan are left as they are.
void wrap_lifespan(PyObject* app, PyObject* scope)
{
    ref router = getattr_or(app, HALVO_STR("router"), ref());
    if (!router) return;
    ref original = getattr_or(router.get(), HALVO_STR("lifespan_context"), ref());
    if (!original) return;
    auto* wrapper = PyObject_GC_New(lifespan_object, lifespan_type);
    if (!wrapper) raise_current();
    wrapper->vectorcall = lifespan_call;
    wrapper->scope = Py_NewRef(scope);
    wrapper->original = original.release();
    PyObject_GC_Track(wrapper);
    ref owned = ref::steal(reinterpret_cast<PyObject*>(wrapper));
    setattr(router.get(), HALVO_STR("lifespan_context"), owned.get());
}

// ---------------------------------------------------------------------------
// add_central_auth(app)

// One warning at install naming every guard setting the environment lacks:
// without them browsers are sent to a login page called "None" and every
// introspection fails, which is hard to trace back from a running service.
void warn_about_missing_settings(scope_object* s)
{
    std::string missing;
    std::pair<PyObject*, const char*> settings[] = {{s->AUTH_INTROSPECT_URL, "AUTH_INTROSPECT_URL"},
                                                    {s->AUTH_LOGIN_URL, "AUTH_LOGIN_URL"},
                                                    {s->CLIENT_ID, "HALVO_CLIENT_ID"},
                                                    {s->CLIENT_SECRET, "HALVO_CLIENT_SECRET"}};
    for (auto [value, name] : settings) {
        if (value != Py_None) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (missing.empty()) return;
    std::string message = "add_central_auth: environment variables not set: " + missing +
                          "; the guard refuses the requests that need them until they are set";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) raise_current();
}

// The paths the internal router serves (its routes' own `path`s).
ref internal_paths(PyObject* router)
{
    ref paths = ref::steal(PyList_New(0));
    ref routes = getattr_or(router, HALVO_STR("routes"), ref());
    if (!routes) return ref::steal(PyTuple_New(0));  // a router without routes serves no path
    ref iterator = ref::steal(PyObject_GetIter(routes.get()));
    for (;;) {
        ref route = ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!route) {
            if (PyErr_Occurred()) raise_current();
            break;
        }
        ref path = getattr_or(route.get(), HALVO_STR("path"), ref());
        if (!path || !PyUnicode_Check(path.get())) continue;
        text_view(path.get());  // a path the rules cannot read fails here, not at a request
        if (PyList_Append(paths.get(), path.get()) < 0) raise_current();
    }
    return ref::steal(PyList_AsTuple(paths.get()));
}

PyObject* add_central_auth(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        static PyObject* const names[] = {intern("app")};
        PyObject* values[1];
        parse_arguments("add_central_auth", args, static_cast<std::size_t>(nargsf), kwnames, names, values);
        PyObject* app = values[0];

        ref scope = new_scope(app);
        scope_object* s = as_scope(scope.get());
        s->AUTH_INTROSPECT_URL = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("AUTH_INTROSPECT_URL")).release();
        s->AUTH_LOGIN_URL = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("AUTH_LOGIN_URL")).release();
        s->CLIENT_ID = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("HALVO_CLIENT_ID")).release();
        s->CLIENT_SECRET = call_method(lookup(HALVO_STR("os")).get(), HALVO_STR("getenv"), HALVO_STR("HALVO_CLIENT_SECRET")).release();
        warn_about_missing_settings(s);

        ref router = lookup(HALVO_STR("halvo_routes_router"));
        Py_SETREF(s->internal_paths, internal_paths(router.get()).release());
        call_method(app, HALVO_STR("include_router"), router.get());

        // Applications without start-up events run the start-up from the
        // wrapped lifespan alone.
        ref on_event = getattr_or(app, HALVO_STR("on_event"), ref());
        if (on_event) {
            ref on_startup = call(on_event.get(), HALVO_STR("startup"));
            ref halvo_bootstrap = new_function(bootstrap_name, bootstrap_qualname, HALVO_STR(module_name),
                                               bootstrap_code, nullptr, new_bootstrap_call, scope.get());
            call(on_startup.get(), halvo_bootstrap.get());
        }

        ref middleware = call_method(app, HALVO_STR("middleware"), HALVO_STR("http"));
        ref central_auth = new_function(guard_name, guard_qualname, HALVO_STR(module_name), guard_code, nullptr,
                                        new_guard_call, scope.get());
        call(middleware.get(), central_auth.get());

        ref add_middleware = getattr_or(app, HALVO_STR("add_middleware"), ref());
        if (add_middleware) {
            PyObject* websocket_guard_type = reinterpret_cast<PyObject*>(state_of(module).websocket_guard_type);
            call_kw(add_middleware.get(), {websocket_guard_type}, HALVO_NAMES("auth"), {scope.get()});
        }

        wrap_lifespan(app, scope.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef add_central_auth_def = {"add_central_auth",
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_central_auth)),
                                    METH_FASTCALL | METH_KEYWORDS, "add_central_auth($module, /, app)\n--\n\n"};

PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, unsigned long extra_flags, PyType_Slot* slots)
{
    static std::string names[4];
    static int used = 0;
    names[used] = std::string(module_name) + "." + name;
    // The spec need not outlive the call, but the type keeps pointing at its
    // name (Python 3.11 does not copy it), hence the static `names`.
    PyType_Spec spec{names[used++].c_str(), basicsize, 0,
                     static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                               Py_TPFLAGS_DISALLOW_INSTANTIATION | extra_flags),
                     slots};
    return reinterpret_cast<PyTypeObject*>(ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr)).release());
}

void create_types(PyObject* module)
{
    static PyType_Slot scope_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
                                        {0, nullptr}};
    static PyMemberDef lifespan_members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(lifespan_object, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot lifespan_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(lifespan_dealloc)},
                                           {Py_tp_traverse, reinterpret_cast<void*>(lifespan_traverse)},
                                           {Py_tp_clear, reinterpret_cast<void*>(lifespan_clear)},
                                           {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                           {Py_tp_members, lifespan_members},
                                           {0, nullptr}};
    static PyMethodDef session_methods[] = {
        {"__aenter__", session_aenter, METH_NOARGS, nullptr},
        {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_aexit)), METH_FASTCALL, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot session_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
                                          {Py_tp_traverse, reinterpret_cast<void*>(session_traverse)},
                                          {Py_tp_clear, reinterpret_cast<void*>(session_clear)},
                                          {Py_tp_methods, session_methods},
                                          {0, nullptr}};
    scope_type = make_type(module, "CentralAuthScope", sizeof(scope_object), 0, scope_slots);
    lifespan_type = make_type(module, "halvo_lifespan", sizeof(lifespan_object), Py_TPFLAGS_HAVE_VECTORCALL, lifespan_slots);
    lifespan_session_type = make_type(module, "halvo_lifespan_session", sizeof(session_object), 0, session_slots);
}

void exec_middleware(PyObject* module)
{
    module_dict = PyModule_GetDict(module);
    print = lookup(HALVO_STR("print")).release();
    create_native_types(module, module_name);
    create_types(module);

    bootstrap_name = intern("halvo_bootstrap");
    bootstrap_qualname = intern("add_central_auth.<locals>.halvo_bootstrap");
    bootstrap_code = make_code(source_name, bootstrap_name, bootstrap_qualname, 0,
                               {"route", "path", "methods", "m", "e", "SERVICE_NAME", "SERVICE_BASE_URL",
                                "AUTH_REGISTER_URL", "HALVO_SECRET", "client", "resp"})
                         .release();
    guard_name = intern("central_auth");
    guard_qualname = intern("add_central_auth.<locals>.central_auth");
    guard_code = make_code(source_name, guard_name, guard_qualname, 2,
                           {"request", "call_next", "path", "token", "auth", "client", "res", "data"})
                     .release();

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
        middleware_state& state = state_of(module);
        state.websocket_guard_type = make_websocket_guard_type(module);
        // Routers that predate it match scope["path"] itself.
        ref utils = ref::steal_or_null(PyImport_ImportModule("starlette._utils"));
        if (!utils) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) raise_current();
            PyErr_Clear();
        } else {
            state.get_route_path = getattr_or(utils.get(), HALVO_STR("get_route_path"), ref()).release();
        }
    }
    bind(module, "REGISTERED_ROUTES", ref::steal(PyList_New(0)).get());
    ref module_name_text = text(module_name);
    bind(module, "add_central_auth",
         ref::steal(PyCFunction_NewEx(&add_central_auth_def, module, module_name_text.get())).get());
}

int state_traverse(PyObject* module, visitproc visit, void* arg)
{
    auto* state = static_cast<middleware_state*>(PyModule_GetState(module));
    if (!state) return 0;
    Py_VISIT(state->websocket_guard_type);
    Py_VISIT(state->get_route_path);
    return 0;
}

int state_clear(PyObject* module)
{
    auto* state = static_cast<middleware_state*>(PyModule_GetState(module));
    if (!state) return 0;
    Py_CLEAR(state->websocket_guard_type);
    Py_CLEAR(state->get_route_path);
    return 0;
}

void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

module_frame middleware_frame{"middleware", exec_middleware};

PyObject* middleware_create(PyObject* spec, PyModuleDef*) { return frame_create(middleware_frame, spec); }
int middleware_exec(PyObject* module) { return frame_exec(middleware_frame, module); }

PyModuleDef_Slot middleware_slots[] = {{Py_mod_create, reinterpret_cast<void*>(middleware_create)},
                                       {Py_mod_exec, reinterpret_cast<void*>(middleware_exec)},
                                       {0, nullptr}};

PyModuleDef middleware_def = {PyModuleDef_HEAD_INIT, "middleware", nullptr, sizeof(middleware_state), nullptr,
                              middleware_slots,      state_traverse, state_clear, state_free};

}  // namespace

PyMODINIT_FUNC PyInit_middleware(void) { return PyModuleDef_Init(&middleware_def); }
