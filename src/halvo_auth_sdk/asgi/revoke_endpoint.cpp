// The internal revocation endpoint, answered by the middleware itself so it
// never reaches the application: the central service names tokens that no
// longer hold, and their cached answers go, in this process and, with a
// shared cache, in every process of the fleet. The caller proves itself with
// the service secret; reading the bounded body and dropping the entries are
// halvo_auth_sdk._revocation's, which answers with a status and a JSON body.
#include "asgi.hpp"

#include <memory>

namespace halvo::asgi {

namespace {

struct revocation_call : record<revocation_call> {
    ref self, receive, send, outcome;
    auto fields() { return std::tie(self, receive, send, outcome); }
};

body revoke(revocation_call& f)
{
    asgi_state& st = state_of(f.self.get());
    ref revoking;
    {
        middleware_data& self = live_middleware(f.self.get());
        revoking = call(st.revocation.get(), f.receive.get(), self.engine.get(), self.shared.get());
    }
    f.outcome = co_await await_object(std::move(revoking));
    PyObject* status = nullptr;
    PyObject* content = nullptr;
    if (!PyArg_ParseTuple(f.outcome.get(), "O!O!:revocation", &PyLong_Type, &status, &PyBytes_Type, &content))
        raise_current();
    long code = PyLong_AsLong(status);
    if (code == -1 && PyErr_Occurred()) raise_current();
    ref length = ref::steal(PyBytes_FromFormat("%zd", PyBytes_GET_SIZE(content)));
    ref length_header = ref::steal(Py_BuildValue("(yO)", "content-length", length.get()));
    reply r = http_reply(st, code, {length_header.get(), st.h_json.get()}, content);
    f.outcome.reset();
    co_return co_await await_object(send_reply(st, f.send.get(), std::move(r)));
}

}  // namespace

ref start_revocation(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send)
{
    if (!presents_service_secret(st, live_middleware(middleware), scope)) {
        ref path = scope_item(scope, st.n.path.get());
        report(st, st.n.warning.get(), {"revocation_refused", "wrong_secret", path.get(), 403},
               "refused a revocation: wrong or missing service secret");
        return send_reply(st, send, json_reply(st, 403, st.forbidden));
    }
    auto frame = std::make_unique<revocation_call>();
    frame->self = ref::borrow(middleware);
    frame->receive = ref::borrow(receive);
    frame->send = ref::borrow(send);
    return ref::steal(
        start_coroutine(st.rt, nullptr, st.n.call_name.get(), st.n.call_qualname.get(), revoke, std::move(frame)));
}

}  // namespace halvo::asgi
