// The request guard `central_auth` (an `app.middleware("http")` function) and
// the steps the websocket guard takes the same way: the path the router
// matches, what the rules make of it, the introspection and the admitted
// caller. Every decision is one of the guard rules shared by both installs
// (guard_rules.hpp); this file reads the request objects they need.
#include "middleware.hpp"

#include <memory>
#include <optional>

namespace halvo::middleware {

// ---------------------------------------------------------------------------
// Reading the request.

namespace {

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

}  // namespace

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

guard::path_kind classify(scope_data& scope, PyObject* path, PyObject* method)
{
    std::optional<std::string_view> method_text;
    if (method) method_text = required_text(method, "method");
    return guard::classify_request(required_text(path, "path"), method_text, scope.internal_routes,
                                   scope.public_paths);
}

ref token_text(std::string_view token)
{
    return ref::steal(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
}

// ---------------------------------------------------------------------------
// Introspection and admission, shared by the guards of HTTP requests and of
// websocket handshakes.

namespace {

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
        raise_unless_suppressed(f.inside, suppressed.get());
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

// scope["state"], what request.state and websocket.state read.
ref state_mapping(middleware_state& st, PyObject* asgi_scope)
{
    ref fresh = ref::steal(PyDict_New());
    return call_method(asgi_scope, st.n.setdefault.get(), st.n.state.get(), fresh.get());
}

}  // namespace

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

// ---------------------------------------------------------------------------
// HTTP requests.

namespace {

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

}  // namespace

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

}  // namespace halvo::middleware
