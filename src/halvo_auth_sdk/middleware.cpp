// halvo_auth_sdk.middleware: add_central_auth(app) ties a FastAPI application
// to the central authentication service: the request guard `central_auth`,
// the start-up registration `halvo_bootstrap`, and the internal router.
#include "coroutine.hpp"
#include "guard_rules.hpp"
#include "routes.hpp"

#include <cstdint>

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
    return 0;
}

int scope_clear(PyObject* o)
{
    scope_object* s = as_scope(o);
    for (PyObject** field : {&s->AUTH_INTROSPECT_URL, &s->AUTH_LOGIN_URL, &s->CLIENT_ID, &s->CLIENT_SECRET, &s->app})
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
    tp->tp_free(o);
    Py_DECREF(tp);
}

ref new_scope(PyObject* app)
{
    auto* s = PyObject_GC_New(scope_object, scope_type);
    if (!s) raise_current();
    s->app = Py_NewRef(app);
    s->AUTH_INTROSPECT_URL = s->AUTH_LOGIN_URL = s->CLIENT_ID = s->CLIENT_SECRET = nullptr;
    s->bootstrap_runs = 0;
    PyObject_GC_Track(s);
    return ref::steal(reinterpret_cast<PyObject*>(s));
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

struct guard_call : record<guard_call> {
    ref scope, request, call_next, path, token, auth, client_context, client_exit, client, res, data;
    saved_error failure, inside;  // held across the client's __aexit__
    auto fields()
    {
        return std::tie(scope, request, call_next, path, token, auth, client_context, client_exit, client, res, data,
                        failure, inside);
    }
};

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

// Requests under the internal prefix are the internal router's own business.
bool is_internal_path(PyObject* path)
{
    if (PyUnicode_CheckExact(path)) {
        Py_ssize_t match = PyUnicode_Tailmatch(path, HALVO_STR("/__halvo__/"), 0, PY_SSIZE_T_MAX, -1);
        if (match < 0) raise_current();
        return match == 1 || equal(path, HALVO_STR("/__halvo__"));
    }
    if (equal(path, HALVO_STR("/__halvo__"))) return true;
    return truthy(call_method(path, HALVO_STR("startswith"), HALVO_STR("/__halvo__/")).get());
}

bool is_public_path(PyObject* path)
{
    for (PyObject* p : {HALVO_STR("/health"), HALVO_STR("/docs"), HALVO_STR("/openapi.json")})
        if (equal(path, p)) return true;
    return false;
}

// The bearer token: from the authorization header ("Bearer <token>", the
// scheme word in any case), else from the access_token cookie.
void find_token(guard_call& f)
{
    PyObject* request = f.request.get();
    ref headers = getattr(request, HALVO_STR("headers"));
    f.token = none();
    f.auth = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("authorization"));
    if (truthy(f.auth.get())) {
        ref lowered = call_method(f.auth.get(), HALVO_STR("lower"));
        if (truthy(call_method(lowered.get(), HALVO_STR("startswith"), HALVO_STR("bearer ")).get())) {
            ref parts = call_method(f.auth.get(), HALVO_STR("split"), HALVO_STR(" "));
            ref index = integer(1);
            f.token = ref::steal(PyObject_GetItem(parts.get(), index.get()));
        }
    }
    if (!truthy(f.token.get())) {
        ref cookies = getattr(request, HALVO_STR("cookies"));
        f.token = call_method(cookies.get(), HALVO_STR("get"), HALVO_STR("access_token"));
    }
}

// Without a token: browsers go to the login page, everyone else gets 401.
ref answer_without_token(scope_object* scope, PyObject* request)
{
    ref headers = getattr(request, HALVO_STR("headers"));
    ref accept = call_method(headers.get(), HALVO_STR("get"), HALVO_STR("accept"), HALVO_STR(""));
    int wants_html = PySequence_Contains(accept.get(), HALVO_STR("text/html"));
    if (wants_html < 0) raise_current();
    if (wants_html) return login_redirect(scope->AUTH_LOGIN_URL, request);
    return json_answer(HALVO_STR("Unauthorized"), 401);
}

body guard(guard_call& f)
{
    scope_object* scope = as_scope(f.scope.get());
    PyObject* request = f.request.get();

    f.path = getattr(getattr(request, HALVO_STR("url")).get(), HALVO_STR("path"));
    if (is_internal_path(f.path.get()) || is_public_path(f.path.get()))
        co_return co_await await_object(call(f.call_next.get(), request));

    find_token(f);
    if (!truthy(f.token.get())) co_return answer_without_token(scope, request);

    // Introspection. Any Exception here means the exchange failed; anything
    // else (cancellation, interpreter exit) leaves the guard.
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
        co_return json_answer(HALVO_STR("Auth service unreachable"), 503);
    }
    // Only a JSON object is an answer; only JSON true is active.
    if (!f.data || !PyDict_Check(f.data.get())) co_return json_answer(HALVO_STR("Auth service unreachable"), 503);

    PyObject* data = f.data.get();
    ref active = mapping_get(data, HALVO_STR("active"));
    if (active.get() != Py_True) co_return json_answer(HALVO_STR("Session expired"), 401);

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
        return start_coroutine(function, guard_name, guard_qualname, guard, std::move(frame));
    });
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

PyObject* add_central_auth(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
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

        call_method(app, HALVO_STR("include_router"), lookup(HALVO_STR("halvo_routes_router")).get());

        ref on_startup = call_method(app, HALVO_STR("on_event"), HALVO_STR("startup"));
        ref halvo_bootstrap = new_function(bootstrap_name, bootstrap_qualname, HALVO_STR(module_name), bootstrap_code,
                                           nullptr, new_bootstrap_call, scope.get());
        call(on_startup.get(), halvo_bootstrap.get());

        ref middleware = call_method(app, HALVO_STR("middleware"), HALVO_STR("http"));
        ref central_auth = new_function(guard_name, guard_qualname, HALVO_STR(module_name), guard_code, nullptr,
                                        new_guard_call, scope.get());
        call(middleware.get(), central_auth.get());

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
    bind(module, "REGISTERED_ROUTES", ref::steal(PyList_New(0)).get());
    ref module_name_text = text(module_name);
    bind(module, "add_central_auth",
         ref::steal(PyCFunction_NewEx(&add_central_auth_def, module, module_name_text.get())).get());
}

}  // namespace

HALVO_MODULE(middleware, exec_middleware)
