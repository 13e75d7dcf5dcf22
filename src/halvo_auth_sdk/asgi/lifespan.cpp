// The lifespan: the application's own start-up runs first; when it reports
// completion the routes marked Public are collected and the OpenAPI
// document declares the guard, the shared cache (if any) connects and
// subscribes, bounded, and the service registers with the central service (a
// failure is logged, never fatal, and retried in the background); the
// background registration stops and the shared cache's connections and the
// introspection pool are closed when the application reports its shut-down.
// The middleware sees both through the `send` it hands the application for
// the lifespan scope.
#include "asgi.hpp"

#include <memory>

namespace halvo::asgi {

namespace {

struct lifespan_call : record<lifespan_call> {
    ref self, scope, send, message, response;
    saved_error failure;
    double started_ms = 0.0;  // when the registration was sent
    auto fields() { return std::tie(self, scope, send, message, response, failure); }
};

// Logs the Exception that ended a step of the start-up or shut-down, as
// `event` with the exception's class as its reason.
void log_failure(asgi_state& st, const char* event, const char* what)
{
    ref label = text(what);
    report_exception(st, st.n.error.get(), {event}, "%s failed: %s: %s", label.get());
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

// Whether a registration can be sent at all: false (after logging why)
// when it cannot.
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
    ref secret = service_secret(st, self);
    if (!PyUnicode_Check(secret.get()) || PyUnicode_GetLength(secret.get()) == 0) {
        report(st, st.n.warning.get(), {"registration_skipped", "no_service_secret"},
               "not registered with the central service: the service secret (HALVO_SERVICE_SECRET) is not set");
        return false;
    }
    return true;
}

// One registration: POST register_url?name=...&base_url=... with the service
// secret, on a fresh client. Its result is the response; an exchange that
// fails raises (TimeoutError past the deadline). The client is closed on
// every path, a cancellation included; only then does a cancellation (or
// exit) go on.
struct attempt_call : record<attempt_call> {
    ref self, client, deadline, response;
    saved_error failure;
    auto fields() { return std::tie(self, client, deadline, response, failure); }
};

// Leaves the attempt's deadline with what the exchange raised: a deadline
// that expired turns the cancellation it caused into TimeoutError, any
// other outcome goes on unchanged.
void leave_deadline(asgi_state& st, attempt_call& f)
{
    ref deadline = std::move(f.deadline);
    PyObject* value = f.failure ? f.failure.value() : Py_None;
    PyObject* type = f.failure ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : Py_None;
    ref traceback = f.failure ? ref::steal_or_null(PyException_GetTraceback(value)) : ref();
    ref suppressed = call_method(deadline.get(), st.n.exit.get(), type, value, traceback ? traceback.get() : Py_None);
    if (f.failure && truthy(suppressed.get())) f.failure.reset();
}

body registration_attempt(attempt_call& f)
{
    asgi_state& st = state_of(f.self.get());
    {
        middleware_data& self = live_middleware(f.self.get());
        ref client_class = getattr(st.httpx.get(), st.n.async_client.get());
        f.client = call_kw(client_class.get(), {}, st.kw_timeout, {self.timeout.get()});
    }
    try {
        middleware_data& self = live_middleware(f.self.get());
        ref secret = service_secret(st, self);
        ref params = dict({{st.n.name.get(), self.service_name.get()}, {st.n.base_url.get(), self.service_base_url.get()}});
        ref headers = dict({{st.n.secret_header.get(), secret.get()}});
        secret.reset();
        // The whole exchange is bounded by the timeout: httpx bounds each
        // read, so an answer that trickles would hold the start-up.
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
    try {
        co_await await_object(call_method(f.client.get(), st.n.aclose.get()));
    } catch (const python_error&) {
        log_failure(st, "registration_failed", "closing the registration client");
    }
    f.client.reset();
    if (f.failure) {
        f.failure.restore();
        raise_current();
    }
    co_return std::move(f.response);
}

ref start_attempt(asgi_state& st, PyObject* middleware)
{
    auto frame = std::make_unique<attempt_call>();
    frame->self = ref::borrow(middleware);
    return ref::steal(start_coroutine(st.rt, nullptr, st.n.register_name.get(), st.n.register_qualname.get(),
                                      registration_attempt, std::move(frame)));
}

std::string text_of(PyObject* o)
{
    ref shown = ref::steal(PyObject_Str(o));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(shown.get(), &size);
    if (!utf8) raise_current();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Takes the outcome of an attempt (a response, or the Exception it raised,
// after `duration_ms`) into the status and the log; failures of one kind are
// logged once a minute.
void registration_outcome(asgi_state& st, middleware_data& self, PyObject* response, saved_error& failure,
                          double duration_ms)
{
    registration_status& r = self.status.registration;
    ++r.attempts;
    std::string error;
    ref code, kind, message;
    long status = 0;
    if (failure) {
        kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(failure.value())), st.n.dunder_name.get());
        message = ref::steal(PyObject_Str(failure.value()));
        error = text_of(kind.get());
        std::string said = text_of(message.get());
        if (!said.empty()) error += ": " + said;
    } else {
        code = getattr(response, st.n.status_code.get());
        int overflow = 0;
        status = PyLong_Check(code.get()) ? PyLong_AsLongAndOverflow(code.get(), &overflow) : -1;
        if (status == -1 && PyErr_Occurred()) raise_current();
        if (status < 200 || status >= 300) error = "HTTP " + text_of(code.get());
        if (overflow || status < 0) status = 0;
    }
    if (error.empty()) {
        bool again = r.state == registration_status::phase::registered;
        std::size_t tries = r.failures_in_row + 1;
        r.state = registration_status::phase::registered;
        r.registered_at = wall_now();
        r.retrying_since = 0.0;
        r.failures_in_row = 0;
        log_fields fields{"registered", nullptr, nullptr, status, duration_ms};
        if (again) {
            report(st, st.n.debug.get(), fields, "registration sent again to the central service (HTTP %s)",
                   code.get());
        } else if (tries > 1) {
            ref count = ref::steal(PyLong_FromSize_t(tries));
            report(st, st.n.info.get(), fields, "registered with the central service (HTTP %s) after %s attempts",
                   code.get(), count.get());
        } else {
            report(st, st.n.info.get(), fields, "registered with the central service (HTTP %s)", code.get());
        }
        return;
    }
    r.state = registration_status::phase::retrying;
    if (r.retrying_since == 0.0) r.retrying_since = wall_now();
    ++r.failures_in_row;
    r.last_error = error;
    std::size_t held_back = 0;
    if (!self.status.registration_log.open(error.substr(0, error.find(':')), steady_now(), held_back)) return;
    if (failure) {
        std::string reason = text_of(kind.get());
        report(st, st.n.error.get(), {"registration_failed", reason.c_str(), nullptr, 0, duration_ms},
               "registration failed: %s: %s", kind.get(), message.get());
    } else {
        ref answer = getattr(response, st.n.text.get());
        ref shortened = ref::steal(PySequence_GetSlice(answer.get(), 0, 200));
        report(st, st.n.warning.get(), {"registration_refused", nullptr, nullptr, status, duration_ms},
               "the central service refused the registration (HTTP %s): %s", code.get(), shortened.get());
    }
}

// Seconds until the next registration: the back-off after a failure (about
// 1 s, then twice as long each time, at most 60 s, less a random part), the
// interval after a success; negative when none is due.
double next_registration_in(middleware_data& self)
{
    registration_status& r = self.status.registration;
    if (r.state == registration_status::phase::retrying) {
        std::uniform_real_distribution<double> jitter(0.0, 1.0);
        return resilience::backoff_delay(r.failures_in_row - 1, jitter(self.status.jitter));
    }
    if (r.state == registration_status::phase::registered && self.config.register_interval > 0.0)
        return self.config.register_interval;
    return -1.0;
}

// In the background, from the start-up to the shut-down: retries a failed
// registration and sends it again every register_interval seconds.
struct keep_registered_call : record<keep_registered_call> {
    ref self, response;
    saved_error failure;
    auto fields() { return std::tie(self, response, failure); }
};

body keep_registered(keep_registered_call& f)
{
    asgi_state& st = state_of(f.self.get());
    for (;;) {
        double delay = next_registration_in(live_middleware(f.self.get()));
        if (delay < 0.0) break;
        ref seconds = ref::steal(PyFloat_FromDouble(delay));
        ref sleeping = call(st.sleep.get(), seconds.get());
        co_await await_object(std::move(sleeping));
        double started = now_ms();
        try {
            f.response = co_await await_object(start_attempt(st, f.self.get()));
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;  // the shut-down
            f.failure.fetch();
        }
        registration_outcome(st, live_middleware(f.self.get()), f.response.get(), f.failure, now_ms() - started);
        f.response.reset();
        f.failure.reset();
    }
    co_return none();
}

// Starts the background registration when one is due. It runs as an
// asyncio task; under another event loop (trio) a failed registration is
// not retried, which the status says ("stopped").
void start_keeping_registered(asgi_state& st, PyObject* middleware)
{
    // A task left from a lifespan that ended without its shut-down is over.
    if (ref left = ref::borrow(live_middleware(middleware).registration_task.get())) {
        if (!truthy(call_method(left.get(), st.n.done.get()).get())) return;
        live_middleware(middleware).registration_task.reset();
    }
    middleware_data& self = live_middleware(middleware);
    if (next_registration_in(self) < 0.0) return;
    ref loop = call(st.get_running_loop.get());
    if (loop.get() == Py_None) {
        if (self.status.registration.state == registration_status::phase::retrying) {
            self.status.registration.state = registration_status::phase::stopped;
            report(st, st.n.warning.get(), {"registration_stopped", "not_asyncio"},
                   "the registration is not retried: the server's event loop is not asyncio's");
        }
        return;
    }
    auto frame = std::make_unique<keep_registered_call>();
    frame->self = ref::borrow(middleware);
    ref coroutine = ref::steal(start_coroutine(st.rt, nullptr, st.n.keep_name.get(), st.n.keep_qualname.get(),
                                               keep_registered, std::move(frame)));
    ref task = call_method(loop.get(), st.n.create_task.get(), coroutine.get());
    live_middleware(middleware).registration_task = std::move(task);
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

// The awaitable of `part.method()` for a part of the middleware that may be
// absent (None: NULL, nothing to await). The part is dropped once the call
// is made, so that the coroutine's frame holds nothing the collector cannot
// see while the call is awaited.
ref call_on_part(ref part, PyObject* method)
{
    if (part.get() == Py_None) return ref();
    return call_method(part.get(), method);
}

// What the shut-down closes, in order.
struct closing_step {
    ref middleware_data::*part;
    const char* what;
};
constexpr closing_step closing_order[] = {
    {&middleware_data::shared, "closing the shared cache"},
    {&middleware_data::engine, "closing the introspection pool"},
};

body register_then_forward(lifespan_call& f)
{
    asgi_state& st = state_of(f.self.get());
    prepare_application(st, f);
    // Subscribed before the first request, so that this process hears
    // revocations and finds the fleet's answers from the start.
    ref shared = ref::borrow(live_middleware(f.self.get()).shared.get());
    try {
        if (ref starting = call_on_part(std::move(shared), st.n.start.get()))
            co_await await_object(std::move(starting));
    } catch (const python_error&) {
        log_failure(st, "shared_cache_failed", "connecting the shared cache");
    }
    bool attempt = false;
    if (live_middleware(f.self.get()).config.register_at_startup) {
        try {
            attempt = prepare_registration(st, f);
            if (!attempt)
                live_middleware(f.self.get()).status.registration.state = registration_status::phase::unconfigured;
        } catch (const python_error&) {
            log_failure(st, "registration_failed", "registration");
        }
    }
    if (attempt) {
        // The start-up waits for one attempt, at most `timeout`; what it
        // could not do goes on in the background.
        f.started_ms = now_ms();
        try {
            f.response = co_await await_object(start_attempt(st, f.self.get()));
        } catch (const python_error&) {
            f.failure.fetch();
        }
        if (f.failure && !f.failure.is(PyExc_Exception)) {
            f.failure.restore();
            raise_current();
        }
        try {
            registration_outcome(st, live_middleware(f.self.get()), f.response.get(), f.failure,
                                 now_ms() - f.started_ms);
            start_keeping_registered(st, f.self.get());
        } catch (const python_error&) {
            log_failure(st, "registration_failed", "registration");
        }
        f.failure.reset();
        f.response.reset();
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

// The shut-down stops the background registration and waits for its end,
// then closes the shared cache's connections and the introspection pool.
body close_then_forward(lifespan_call& f)
{
    asgi_state& st = state_of(f.self.get());
    if (ref task = std::move(live_middleware(f.self.get()).registration_task)) {
        call_method(task.get(), st.n.cancel.get());
        ref ended = call_kw(st.gather.get(), {task.get()}, st.kw_gather, {Py_True});
        f.response = std::move(task);  // held (and seen by the collector) across the wait
        co_await await_object(std::move(ended));
        f.response.reset();
        registration_status& r = live_middleware(f.self.get()).status.registration;
        if (r.state == registration_status::phase::retrying) r.state = registration_status::phase::stopped;
    }
    for (const closing_step& step : closing_order) {
        ref part = ref::borrow((live_middleware(f.self.get()).*step.part).get());
        try {
            if (ref closing = call_on_part(std::move(part), st.n.aclose.get()))
                co_await await_object(std::move(closing));
        } catch (const python_error&) {
            log_failure(st, "shutdown_failed", step.what);
        }
    }
    co_return co_await await_object(call(f.send.get(), f.message.get()));
}

const char* phase_name(registration_status::phase p)
{
    using phase = registration_status::phase;
    switch (p) {
    case phase::registered: return "registered";
    case phase::retrying: return "retrying";
    case phase::stopped: return "stopped";
    case phase::disabled: return "disabled";
    case phase::unconfigured: return "unconfigured";
    case phase::pending:
    default: return "pending";
    }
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

ref registration_dict(middleware_data& self)
{
    registration_status& r = self.status.registration;
    auto when = [](double at) {
        if (at > 0.0) return ref::steal(PyFloat_FromDouble(at));
        return none();
    };
    ref last_error = none();
    if (!r.last_error.empty())
        last_error = ref::steal(
            PyUnicode_DecodeUTF8(r.last_error.data(), static_cast<Py_ssize_t>(r.last_error.size()), "replace"));
    ref d = ref::steal(PyDict_New());
    auto put = [&](const char* name, ref value) {
        if (PyDict_SetItemString(d.get(), name, value.get()) < 0) raise_current();
    };
    put("state", text(phase_name(r.state)));
    put("attempts", ref::steal(PyLong_FromSize_t(r.attempts)));
    put("registered_at", when(r.registered_at));
    put("retrying_since", when(r.retrying_since));
    put("last_error", std::move(last_error));
    return d;
}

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
