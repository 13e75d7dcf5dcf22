// What an operator reads from the middleware: its decisions counted
// (stats()), log records with fields, spans of its introspections, and the
// glue that lets install() build the guard before the framework builds its
// middleware stack (_wrap()). Metrics and spans are set up here at
// construction, from Python modules of the package imported only when asked
// for (_metrics with prometheus_client, _tracing with opentelemetry-api).
#include "asgi.hpp"

#include <chrono>

namespace halvo::asgi {

// ---------------------------------------------------------------------------
// Logging.

bool log_enabled(asgi_state& st, PyObject* level)
{
    long number = 40;  // error
    if (level == st.n.debug.get()) number = 10;
    else if (level == st.n.info.get()) number = 20;
    else if (level == st.n.warning.get()) number = 30;
    ref level_number = integer(number);
    return truthy(call_method(st.logger.get(), st.n.is_enabled_for.get(), level_number.get()).get());
}

ref log_extra(asgi_state& st, const log_fields& fields)
{
    auto text_or_none = [](const char* value) { return value ? text(value) : none(); };
    ref event = text_or_none(fields.event);
    ref reason = text_or_none(fields.reason);
    // The path as the request gave it, percent-encoded: a control character
    // or a forged line end cannot reach a plain-text log through it.
    ref path = none();
    if (fields.path && PyUnicode_Check(fields.path))
        path = call_kw(st.guard.quote.get(), {fields.path}, st.guard.kw_safe, {st.n.path_safe.get()});
    ref status = fields.status > 0 ? integer(fields.status) : none();
    ref duration = fields.duration_ms >= 0.0 ? ref::steal(PyFloat_FromDouble(fields.duration_ms)) : none();
    return dict({{st.n.halvo_event.get(), event.get()},
                 {st.n.reason.get(), reason.get()},
                 {st.n.path.get(), path.get()},
                 {st.n.status.get(), status.get()},
                 {st.n.duration_ms.get(), duration.get()}});
}

void report_exception(asgi_state& st, PyObject* level, log_fields fields, const char* format, PyObject* subject)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    saved_error error;
    error.fetch();
    ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error.value())), st.n.dunder_name.get());
    ref message = ref::steal(PyObject_Str(error.value()));
    std::string kind_text;
    if (!fields.reason && PyUnicode_Check(kind.get())) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(kind.get(), &size)) {
            kind_text.assign(utf8, static_cast<std::size_t>(size));
            fields.reason = kind_text.c_str();
        } else {
            PyErr_Clear();
        }
    }
    report(st, level, fields, format, subject, kind.get(), message.get());
}

long status_of(const reply& r)
{
    if (!r.second) return 403;  // a websocket closed before it is accepted
    PyObject* status = PyDict_Check(r.first.get()) ? PyDict_GetItemString(r.first.get(), "status") : nullptr;
    long code = status && PyLong_Check(status) ? PyLong_AsLong(status) : 0;
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    return code;
}

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Tracing.

void trace_exchange(asgi_state& st, middleware_data& self, ref& span, ref& headers)
{
    ref started = call_method(self.tracer.get(), st.n.start.get());
    if (!PyTuple_Check(started.get()) || PyTuple_GET_SIZE(started.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "Tracer.start() must return (span, headers)");
        raise_current();
    }
    span = ref::borrow(PyTuple_GET_ITEM(started.get(), 0));
    headers = ref::borrow(PyTuple_GET_ITEM(started.get(), 1));
}

void trace_finish(asgi_state& st, PyObject* tracer, PyObject* span, const char* outcome, PyObject* error)
{
    ref outcome_text = text(outcome);
    call_method(tracer, st.n.finish.get(), span, outcome_text.get(), error ? error : Py_None);
}

void trace_cached(asgi_state& st, middleware_data& self, const char* outcome)
{
    ref outcome_text = text(outcome);
    call_method(self.tracer.get(), st.n.cached.get(), outcome_text.get());
}

// ---------------------------------------------------------------------------
// Set up at construction.

void attach_observers(asgi_state& st, PyObject* module, PyObject* middleware, PyObject* registry, bool tracing)
{
    PyObject* module_dict = PyModule_GetDict(module);
    middleware_data& self = middleware_object::of(middleware);
    if (registry != Py_None) {
        // Not given: the global registry, when prometheus_client is there.
        ref attach = import_from(module_dict, "_metrics", "attach", 1);
        ref explicit_registry = ref::borrow(registry ? Py_True : Py_False);
        call(attach.get(), middleware, registry ? registry : Py_None, explicit_registry.get());
    }
    if (tracing) {
        ref tracer_class = import_from(module_dict, "_tracing", "Tracer", 1);
        // Without an introspection URL there is no exchange to trace.
        if (self.introspect_url.get() != Py_None) self.tracer = call(tracer_class.get(), self.introspect_url.get());
    }
    (void)st;
}

// ---------------------------------------------------------------------------
// Methods.

// stats() -> {outcome: count}: the requests decided since the guard was built.
PyObject* middleware_stats(PyObject* o, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const decision_counts& c = live_middleware(o).decisions;
        ref d = ref::steal(PyDict_New());
        auto put = [&](const char* name, unsigned long long v) {
            ref number = ref::steal(PyLong_FromUnsignedLongLong(v));
            if (PyDict_SetItemString(d.get(), name, number.get()) < 0) raise_current();
        };
        put("admitted", c.admitted);
        put("cached", c.cached);
        put("public", c.public_path);
        put("internal", c.internal);
        put("no_token", c.no_token);
        put("inactive", c.inactive);
        put("cross_origin", c.cross_origin);
        put("unavailable", c.unavailable);
        return d.release();
    });
}

// _wrap(app) -> self: the guard now wraps `app`. install() builds the guard
// (its options checked on the line that installs it) before the framework
// builds its middleware stack, and hands it the application inside it then.
PyObject* middleware_wrap(PyObject* o, PyObject* app)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        middleware_data& self = live_middleware(o);
        if (!PyCallable_Check(app)) {
            PyErr_Format(PyExc_TypeError, "CentralAuthMiddleware: app must be an ASGI application (a callable), got %R",
                         app);
            raise_current();
        }
        self.app = ref::borrow(app);
        return ref::borrow(o).release();
    });
}

}  // namespace halvo::asgi
