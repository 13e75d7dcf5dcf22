// The lifespan: the application's own start-up runs first; when it reports
// completion the routes marked Public are collected and the OpenAPI
// document declares the guard, the shared cache (if any) connects and
// subscribes, bounded, and the service registers with the central service (a
// failure is logged, never fatal); the shared cache's connections and the
// introspection pool are closed when the application reports its shut-down.
// The middleware sees both through the `send` it hands the application for
// the lifespan scope.
#include "asgi.hpp"

#include <memory>

namespace halvo::asgi {

namespace {

struct lifespan_call : record<lifespan_call> {
    ref self, scope, send, message, secret, client, deadline, response;
    saved_error failure;
    double started_ms = 0.0;  // when the registration was sent
    auto fields() { return std::tie(self, scope, send, message, secret, client, deadline, response, failure); }
};

// Logs the Exception that ended a step of the start-up or shut-down, as
// `event` with the exception's class as its reason.
void log_failure(asgi_state& st, const char* event, const char* what, double duration_ms = -1.0)
{
    ref label = text(what);
    report_exception(st, st.n.error.get(), {event, nullptr, nullptr, 0, duration_ms}, "%s failed: %s: %s",
                     label.get());
}

Py_ssize_t count_routes(asgi_state& st, middleware_data& self, PyObject* scope)
{
    Py_ssize_t count = 0;
    ref app = listed_app(st, self, scope);
    ref routes = getattr_or(app.get(), st.n.routes.get(), ref());
    if (!routes) return 0;
    for_each_route_record(
        st.route, routes.get(), st.registration_prefixes.get(), [&](PyObject*) { ++count; },
        [&] { log_failure(st, "route_collection_failed", "collecting a route"); });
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
    std::string_view host_part =
        text.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority);
    std::size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return ref::borrow(url);
    std::string shown;
    shown.append(text.substr(0, authority)).append("***").append(text.substr(authority + at));
    return ref::steal(PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size())));
}

// Everything the registration needs before it sends: false (after logging
// why) when it cannot be sent.
bool prepare_registration(asgi_state& st, lifespan_call& f)
{
    middleware_data& self = live_middleware(f.self.get());
    ref count = ref::steal(PyLong_FromSsize_t(count_routes(st, self, f.scope.get())));
    if (self.register_url.get() == Py_None) {
        report(st, st.n.warning.get(), {"registration_skipped", "no_register_url"},
               "not registered with the central service: register_url (AUTH_REGISTER_URL) is not set");
        return false;
    }
    ref shown_url = without_credentials(self.register_url.get());
    report(st, st.n.info.get(), {"registering"}, "registering %r at %s with the central service (%s routes)",
           self.service_name.get(), shown_url.get(), count.get());
    f.secret = service_secret(st, self);
    if (!PyUnicode_Check(f.secret.get()) || PyUnicode_GetLength(f.secret.get()) == 0) {
        f.secret.reset();
        report(st, st.n.warning.get(), {"registration_skipped", "no_service_secret"},
               "not registered with the central service: the service secret (HALVO_SERVICE_SECRET) is not set");
        return false;
    }
    ref client_class = getattr(st.httpx.get(), st.n.async_client.get());
    f.client = call_kw(client_class.get(), {}, st.kw_timeout, {self.timeout.get()});
    return true;
}

// Leaves the registration's deadline with what the exchange raised: a
// deadline that expired turns the cancellation it caused into TimeoutError,
// any other outcome goes on unchanged.
void leave_deadline(asgi_state& st, lifespan_call& f)
{
    ref deadline = std::move(f.deadline);
    PyObject* value = f.failure ? f.failure.value() : Py_None;
    PyObject* type = f.failure ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : Py_None;
    ref traceback = f.failure ? ref::steal_or_null(PyException_GetTraceback(value)) : ref();
    ref suppressed = call_method(deadline.get(), st.n.exit.get(), type, value, traceback ? traceback.get() : Py_None);
    if (f.failure && truthy(suppressed.get())) f.failure.reset();
}

// The central service's answer, logged.
void report_answer(asgi_state& st, PyObject* response, double duration_ms)
{
    ref status = getattr(response, st.n.status_code.get());
    int overflow = 0;
    long code = PyLong_Check(status.get()) ? PyLong_AsLongAndOverflow(status.get(), &overflow) : -1;
    if (code == -1 && PyErr_Occurred()) raise_current();
    long shown = code > 0 && !overflow ? code : 0;
    if (code >= 200 && code < 300) {
        report(st, st.n.info.get(), {"registered", nullptr, nullptr, shown, duration_ms},
               "registered with the central service (HTTP %s)", status.get());
        return;
    }
    ref answer = getattr(response, st.n.text.get());
    ref shortened = ref::steal(PySequence_GetSlice(answer.get(), 0, 200));
    report(st, st.n.warning.get(), {"registration_refused", nullptr, nullptr, shown, duration_ms},
           "the central service refused the registration (HTTP %s): %s", status.get(), shortened.get());
}

// The routes marked Public join the public paths, and the OpenAPI document
// declares the guard. A Public route that would open more than its own path
// for GET and HEAD stops the start-up: the ValueError leaves through the
// application's `send`, so its lifespan ends and reports the start-up failed.
void prepare_application(asgi_state& st, lifespan_call& f)
{
    ref app, configured;
    {
        middleware_data& self = live_middleware(f.self.get());
        app = listed_app(st, self, f.scope.get());
        configured = ref::borrow(self.public_paths.get());
    }
    std::vector<std::string> paths = prepare_startup(st.identity, app.get(), configured.get());
    live_middleware(f.self.get()).config.public_paths = std::move(paths);
}

body register_then_forward(lifespan_call& f)
{
    asgi_state& st = state_of(f.self.get());
    prepare_application(st, f);
    // Subscribed before the first request, so that this process hears
    // revocations and finds the fleet's answers from the start.
    ref shared = ref::borrow(live_middleware(f.self.get()).shared.get());
    if (shared.get() != Py_None) {
        try {
            ref starting = call_method(shared.get(), st.n.start.get());
            shared.reset();
            co_await await_object(std::move(starting));
        } catch (const python_error&) {
            log_failure(st, "shared_cache_failed", "connecting the shared cache");
        }
    }
    shared.reset();
    bool attempt = false;
    if (live_middleware(f.self.get()).config.register_at_startup) {
        try {
            attempt = prepare_registration(st, f);
        } catch (const python_error&) {
            log_failure(st, "registration_failed", "registration");
        }
    }
    if (attempt) {
        f.started_ms = now_ms();
        try {
            middleware_data& self = live_middleware(f.self.get());
            ref params = dict({{st.n.name.get(), self.service_name.get()}, {st.n.base_url.get(), self.service_base_url.get()}});
            ref headers = dict({{st.n.secret_header.get(), f.secret.get()}});
            f.secret.reset();
            // The whole exchange is bounded by the timeout: httpx bounds
            // each read, so an answer that trickles would hold start-up.
            ref deadline = call(st.fail_after.get(), self.timeout.get());
            call_method(deadline.get(), st.n.enter.get());
            f.deadline = std::move(deadline);
            ref posting = call_method_kw(f.client.get(), st.n.post.get(), {self.register_url.get()}, st.kw_post,
                                         {params.get(), headers.get()});
            params.reset();
            headers.reset();
            f.response = co_await await_object(std::move(posting));
        } catch (const python_error&) {
            f.failure.fetch();
        }
        if (f.deadline) {
            try {
                leave_deadline(st, f);
            } catch (const python_error&) {
                f.failure.fetch();
            }
        }
        // The client is closed on every path, a cancelled start-up included;
        // only then does a cancellation (or exit) go on.
        try {
            co_await await_object(call_method(f.client.get(), st.n.aclose.get()));
        } catch (const python_error&) {
            log_failure(st, "registration_failed", "closing the registration client");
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
            report_answer(st, f.response.get(), now_ms() - f.started_ms);
        } catch (const python_error&) {
            log_failure(st, "registration_failed", "registration", now_ms() - f.started_ms);
        }
        f.response.reset();
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

body close_then_forward(lifespan_call& f)
{
    asgi_state& st = state_of(f.self.get());
    ref shared = ref::borrow(live_middleware(f.self.get()).shared.get());
    if (shared.get() != Py_None) {
        try {
            ref closing = call_method(shared.get(), st.n.aclose.get());
            shared.reset();
            co_await await_object(std::move(closing));
        } catch (const python_error&) {
            log_failure(st, "shutdown_failed", "closing the shared cache");
        }
    }
    shared.reset();
    ref engine = ref::borrow(live_middleware(f.self.get()).engine.get());
    if (engine.get() != Py_None) {
        try {
            ref closing = call_method(engine.get(), st.n.aclose.get());
            engine.reset();
            co_await await_object(std::move(closing));
        } catch (const python_error&) {
            log_failure(st, "shutdown_failed", "closing the introspection pool");
        }
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

send_wrapper_data& live_wrapper(PyObject* o)
{
    send_wrapper_data& wrapper = send_wrapper_object::of(o);
    refuse_if_cleared(!wrapper.middleware || !wrapper.scope || !wrapper.send, "lifespan_send");
    return wrapper;
}

PyObject* send_wrapper_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        asgi_state& st = state_of(o);
        live_wrapper(o);
        PyObject* const names[] = {st.n.message.get()};
        PyObject* values[1];
        parse_arguments("send", args, nargsf, kwnames, names, values);
        ref message = ref::borrow(values[0]);
        ref type = PyDict_Check(message.get()) ? scope_item(message.get(), st.n.type.get()) : ref();
        body (*run)(lifespan_call&) = nullptr;
        if (is_text(type.get(), st.n.startup_complete.get())) run = register_then_forward;
        else if (is_text(type.get(), st.n.shutdown_complete.get()) || is_text(type.get(), st.n.shutdown_failed.get()))
            run = close_then_forward;
        // The wrapper is read again: comparing the type may have run code.
        send_wrapper_data& now = live_wrapper(o);
        if (!run) return call(now.send.get(), message.get()).release();
        auto frame = std::make_unique<lifespan_call>();
        frame->self = ref::borrow(now.middleware.get());
        frame->scope = ref::borrow(now.scope.get());
        frame->send = ref::borrow(now.send.get());
        frame->message = std::move(message);
        return start_coroutine(st.rt, nullptr, st.n.send.get(), st.n.send_qualname.get(), run, std::move(frame));
    });
}

}  // namespace

ref start_lifespan(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send)
{
    ref wrapped = send_wrapper_object::create(reinterpret_cast<PyTypeObject*>(st.send_wrapper_type.get()),
                                              [&](send_wrapper_data& w) {
                                                  w.vectorcall = send_wrapper_vectorcall;
                                                  w.middleware = ref::borrow(middleware);
                                                  w.scope = ref::borrow(scope);
                                                  w.send = ref::borrow(send);
                                              });
    return call(live_middleware(middleware).app.get(), scope, receive, wrapped.get());
}

}  // namespace halvo::asgi
