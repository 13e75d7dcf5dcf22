// The websocket guard. `app.middleware("http")` never sees websocket
// connections, so they get a pure ASGI layer of their own in front of the
// application: websocket scopes are judged by the same rules as HTTP
// requests, every other scope goes to the application untouched. A refused
// handshake is closed before it is accepted (the server answers 403) and
// nothing reaches the endpoint.
#include "middleware.hpp"

#include <memory>
#include <optional>

namespace halvo::middleware {

namespace {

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

}  // namespace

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

}  // namespace halvo::middleware
