// The internal routes endpoint, answered by the middleware itself so it
// never reaches the application (nor its OpenAPI document): the caller
// proves itself with the service secret and gets the application's route
// records, listed by the rules of halvo_routes.
#include "asgi.hpp"

namespace halvo::asgi {

ref service_secret(asgi_state& st, middleware_data& self)
{
    if (self.service_secret.get() != Py_None) return ref::borrow(self.service_secret.get());
    return call(st.get_secret.get(), st.n.secret_name.get());
}

ref listed_app(asgi_state& st, middleware_data& self, PyObject* scope)
{
    ref app = scope_item(scope, st.n.app.get());
    if (app) return app;
    return ref::borrow(self.app.get());
}

namespace {

// The secret header as the framework reads it (latin-1 text), or None.
ref presented_secret(const request_headers& h)
{
    if (!h.service_secret) return none();
    return ref::steal(PyUnicode_DecodeLatin1(h.service_secret.view.data(),
                                             static_cast<Py_ssize_t>(h.service_secret.view.size()), nullptr));
}

reply list_routes(asgi_state& st, middleware_data& self, PyObject* scope)
{
    if (!presents_service_secret(st, self, scope)) {
        ref path = scope_item(scope, st.n.path.get());
        report(st, st.n.warning.get(), {"routes_refused", "wrong_secret", path.get(), 403},
               "refused the routes listing: wrong or missing service secret");
        return json_reply(st, 403, st.forbidden);
    }

    ref app = listed_app(st, self, scope);
    ref routes = getattr_or(app.get(), st.n.routes.get(), ref());
    ref records = routes ? sorted_route_records(st.route, routes.get(), st.listing_prefixes.get(),
                                                st.route_sort_key.get(), st.kw_key)
                         : ref::steal(PyList_New(0));
    ref rendered = call_kw(st.json_dumps.get(), {records.get()}, st.kw_json,
                           {Py_False, Py_False, Py_None, st.json_separators.get()});
    ref body = ref::steal(PyUnicode_AsUTF8String(rendered.get()));
    ref length = ref::steal(PyBytes_FromFormat("%zd", PyBytes_GET_SIZE(body.get())));
    ref length_header = ref::steal(Py_BuildValue("(yO)", "content-length", length.get()));
    return http_reply(st, 200, {length_header.get(), st.h_json.get()}, body.get());
}

}  // namespace

bool presents_service_secret(asgi_state& st, middleware_data& self, PyObject* scope)
{
    ref expected = service_secret(st, self);
    ref presented = presented_secret(read_headers(st, scope));
    return truthy(expected.get()) && secret_matches(st.guard, expected.get(), presented.get());
}

ref start_listing(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* send)
{
    return send_reply(st, send, list_routes(st, live_middleware(middleware), scope));
}

}  // namespace halvo::asgi
