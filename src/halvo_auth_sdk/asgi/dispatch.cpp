// __call__(scope, receive, send): the scope's type and routed path choose
// what runs. Lifespan scopes go to the application with a send that watches
// its start-up and shut-down; the internal endpoints are answered here; a
// public page goes to the application anonymously; every other HTTP request
// and websocket handshake passes the guard. Other scope types go to the
// application untouched.
#include "asgi.hpp"

namespace halvo::asgi {

PyObject* middleware_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        asgi_state& st = state_of(o);
        middleware_data& self = live_middleware(o);
        PyObject* values[3];
        if (!kwnames && PyVectorcall_NARGS(nargsf) == 3) {
            values[0] = args[0];
            values[1] = args[1];
            values[2] = args[2];
        } else {
            PyObject* const names[] = {st.n.scope.get(), st.n.receive.get(), st.n.send.get()};
            parse_arguments("__call__", args, nargsf, kwnames, names, values);
        }
        PyObject *scope = values[0], *receive = values[1], *send = values[2];

        ref type = scope_item(scope, st.n.type.get());
        bool http = is_text(type.get(), st.n.http.get());
        bool websocket = !http && is_text(type.get(), st.n.websocket.get());
        if (!http && !websocket) {
            if (is_text(type.get(), st.n.lifespan.get())) return start_lifespan(st, o, scope, receive, send).release();
            return call(self.app.get(), scope, receive, send).release();
        }

        scope_text path = routed_path_of(st, scope);
        scope_text method;
        if (http) method = scope_text_of(scope, st.n.method.get());
        std::optional<std::string_view> http_method;
        if (http) http_method = method.view;
        switch (guard::classify_request(path.view, http_method, self.config.internal_routes, self.config.public_paths)) {
        case guard::path_kind::internal:
            ++self.decisions.internal;
            if (path.view == revoke_path) return start_revocation(st, o, scope, receive, send).release();
            return start_listing(st, o, scope, send).release();
        case guard::path_kind::public_path:
            ++self.decisions.public_path;
            set_anonymous(st, scope);
            return call(self.app.get(), scope, receive, send).release();
        case guard::path_kind::guarded:
            break;
        }
        return start_guard(st, o, scope, receive, send, websocket).release();
    });
}

// `instance.__call__` as the interpreter's tools see it: a coroutine function
// bound to the instance. Servers that pick the ASGI interface by asking
// whether `__call__` is a coroutine function (uvicorn does) then treat a
// middleware wrapped around an application directly as ASGI 3. Calling the
// instance itself takes the vectorcall path above.
PyObject* bound_call(PyObject*, PyObject* module, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    asgi_state* st = module_state_slots<asgi_state>::of(module);
    PyObject* middleware_type = st ? st->middleware_type.get() : nullptr;
    if (nargs < 1 || !middleware_type ||
        !PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(middleware_type))) {
        PyErr_SetString(PyExc_TypeError, "CentralAuthMiddleware.__call__() needs a CentralAuthMiddleware instance");
        return nullptr;
    }
    return middleware_vectorcall(args[0], args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
}

}  // namespace halvo::asgi
