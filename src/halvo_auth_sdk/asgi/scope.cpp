// Reading the ASGI scope and sending the middleware's own answers.
//
// A server hands a plain dict whose "headers" is a list of (bytes, bytes)
// tuples; an outer middleware may hand its own mapping and any iterable of
// pairs, whose items may be made afresh at each access. So every object read
// here is owned (a `ref`) for as long as it or a view into it is used, and a
// header list that is not made of (bytes, bytes) pairs is refused with a
// TypeError rather than half read.
#include "asgi.hpp"

namespace halvo::asgi {

ref scope_item(PyObject* scope, PyObject* key)
{
    if (PyDict_CheckExact(scope)) {
        PyObject* v = PyDict_GetItemWithError(scope, key);
        if (!v && PyErr_Occurred()) raise_current();
        return ref::borrow(v);
    }
    PyObject* v = PyObject_GetItem(scope, key);
    if (v) return ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
    PyErr_Clear();
    return ref();
}

namespace {

void set_item(PyObject* mapping, PyObject* key, PyObject* value)
{
    if (PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value) : PyObject_SetItem(mapping, key, value))
        raise_current();
}

std::string_view bytes_view(PyObject* b)
{
    return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

void note_header(request_headers& h, std::string_view name, PyObject* value)
{
    auto first = [&](header_value& slot) {
        if (!slot) slot = {ref::borrow(value), bytes_view(value)};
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

[[noreturn]] void bad_headers(PyObject* item)
{
    PyErr_Format(PyExc_TypeError,
                 "CentralAuthMiddleware: scope[\"headers\"] must be an iterable of (name, value) pairs of bytes, "
                 "found %.200R",
                 item);
    raise_current();
}

// One (name, value) pair. A tuple or list is read in place (nothing runs
// while it is read); any other pair is copied into a tuple first.
void note_pair(request_headers& h, PyObject* pair)
{
    ref copy;
    if (!(PyTuple_CheckExact(pair) || PyList_CheckExact(pair))) {
        copy = ref::steal_or_null(PySequence_Tuple(pair));
        if (!copy) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
            PyErr_Clear();
            bad_headers(pair);
        }
        pair = copy.get();
    }
    if (PySequence_Fast_GET_SIZE(pair) != 2) bad_headers(pair);
    PyObject* name = PySequence_Fast_GET_ITEM(pair, 0);
    PyObject* value = PySequence_Fast_GET_ITEM(pair, 1);
    if (!PyBytes_Check(name) || !PyBytes_Check(value)) bad_headers(pair);
    note_header(h, bytes_view(name), value);
}

}  // namespace

request_headers read_headers(asgi_state& st, PyObject* scope)
{
    request_headers h;
    ref headers = scope_item(scope, st.n.headers.get());
    if (!headers) return h;
    if (PyList_CheckExact(headers.get()) || PyTuple_CheckExact(headers.get())) {
        // The size is read again at each step: note_pair runs no code of
        // the caller's for tuples and lists, but a copied pair may.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(headers.get()); ++i) {
            ref pair = ref::borrow(PySequence_Fast_GET_ITEM(headers.get(), i));
            note_pair(h, pair.get());
        }
        return h;
    }
    ref iterator = ref::steal_or_null(PyObject_GetIter(headers.get()));
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
        PyErr_Clear();
        bad_headers(headers.get());
    }
    while (ref pair = ref::steal_or_null(PyIter_Next(iterator.get()))) note_pair(h, pair.get());
    if (PyErr_Occurred()) raise_current();
    return h;
}

scope_text scope_text_of(PyObject* scope, PyObject* key)
{
    scope_text t{scope_item(scope, key), {}};
    if (!t.owner || !PyUnicode_Check(t.owner.get())) return t;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(t.owner.get(), &size);
    if (!data) {
        PyErr_Clear();
        return t;
    }
    t.view = {data, static_cast<std::size_t>(size)};
    return t;
}

bool is_text(PyObject* value, PyObject* expected)
{
    if (value == expected) return true;
    if (!value || !PyUnicode_Check(value)) return false;
    int r = PyUnicode_Compare(value, expected);
    if (r == -1 && PyErr_Occurred()) raise_current();
    return r == 0;
}

scope_text routed_path_of(asgi_state& st, PyObject* scope)
{
    scope_text path = scope_text_of(scope, st.n.path.get());
    if (!st.router_strips_root_path) return path;
    scope_text root = scope_text_of(scope, st.n.root_path.get());
    if (root.view.empty()) return path;
    path.view = guard::routed_path(path.view, root.view);
    return path;
}

namespace {

// scope["state"], created when the server gave none.
ref state_mapping(asgi_state& st, PyObject* scope)
{
    ref state = scope_item(scope, st.n.state.get());
    if (state) return state;
    ref fresh = ref::steal(PyDict_New());
    set_item(scope, st.n.state.get(), fresh.get());
    return fresh;
}

}  // namespace

void set_caller(asgi_state& st, middleware_data& self, PyObject* scope, PyObject* answer)
{
    ref state = state_mapping(st, scope);
    halvo::set_caller(st.identity, &self.identities, scope, state.get(), answer);
}

void set_anonymous(asgi_state& st, PyObject* scope)
{
    ref state = state_mapping(st, scope);
    set_anonymous_caller(st.identity, scope, state.get());
}


// ---------------------------------------------------------------------------
// Answers. A fresh message each time: servers and outer middleware may
// change the messages (and their header lists) they are given.

reply http_reply(asgi_state& st, long status, std::initializer_list<PyObject*> headers, PyObject* body)
{
    ref list = ref::steal(PyList_New(static_cast<Py_ssize_t>(headers.size())));
    Py_ssize_t i = 0;
    for (PyObject* h : headers) PyList_SET_ITEM(list.get(), i++, Py_NewRef(h));
    ref code = integer(status);
    reply r;
    r.first = dict({{st.n.type.get(), st.n.response_start.get()}, {st.n.status.get(), code.get()},
                    {st.n.headers.get(), list.get()}});
    r.second = dict({{st.n.type.get(), st.n.response_body.get()}, {st.n.body.get(), body}});
    return r;
}

reply json_reply(asgi_state& st, long status, const prepared_answer& answer, PyObject* extra_header)
{
    if (extra_header) return http_reply(st, status, {answer.length.get(), st.h_json.get(), extra_header}, answer.body.get());
    return http_reply(st, status, {answer.length.get(), st.h_json.get()}, answer.body.get());
}

reply close_reply(asgi_state& st)
{
    ref code = integer(1008);  // policy violation
    reply r;
    r.first = dict({{st.n.type.get(), st.n.websocket_close.get()}, {st.n.code.get(), code.get()}});
    return r;
}

namespace {

struct answer_call : record<answer_call> {
    ref send, first, second;
    auto fields() { return std::tie(send, first, second); }
};

body answer(answer_call& f)
{
    ref sending = call(f.send.get(), f.first.get());
    f.first.reset();
    co_await await_object(std::move(sending));
    if (f.second) {
        sending = call(f.send.get(), f.second.get());
        f.second.reset();
        co_await await_object(std::move(sending));
    }
    co_return none();
}

}  // namespace

ref send_reply(asgi_state& st, PyObject* send, reply r)
{
    auto frame = std::make_unique<answer_call>();
    frame->send = ref::borrow(send);
    frame->first = std::move(r.first);
    frame->second = std::move(r.second);
    return ref::steal(
        start_coroutine(st.rt, nullptr, st.n.call_name.get(), st.n.call_qualname.get(), answer, std::move(frame)));
}

}  // namespace halvo::asgi
