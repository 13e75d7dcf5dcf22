// What a failed exchange says and does: the reason an IntrospectionError
// carries, the breaker that stops sending to a central service that is not
// serving, the estimate of what an exchange takes, active answers kept to
// stand in for failures (stale_if_error), and state() for probes.
#include "state.hpp"

#include <cmath>

namespace halvo::introspect {

// Maps each reason to the name object kept in the module state. Shutdown and any value outside the
// enum both give "shutdown".
PyObject* reason_name(introspect_state* st, failure why)
{
    switch (why) {
    case failure::unreachable: return st->n.unreachable.get();
    case failure::timeout: return st->n.timeout.get();
    case failure::closed: return st->n.closed.get();
    case failure::server_error: return st->n.server_error.get();
    case failure::credentials_refused: return st->n.credentials_refused.get();
    case failure::status: return st->n.status.get();
    case failure::redirect: return st->n.redirect.get();
    case failure::malformed: return st->n.malformed.get();
    case failure::no_slot: return st->n.no_slot.get();
    case failure::circuit_open: return st->n.circuit_open.get();
    case failure::shutdown:
    default: return st->n.shutdown.get();
    }
}

// Compares the error's reason by identity with the module's own name objects, across all eleven
// values from unreachable to shutdown. An error with no reason, or with an equal but different
// string, counts as closed, which the breaker treats as the service not serving.
failure failure_of(introspect_state* st, PyObject* error)
{
    ref reason = getattr_or(error, st->n.reason.get(), ref());
    for (int i = 0; i <= static_cast<int>(failure::shutdown); ++i) {
        failure why = static_cast<failure>(i);
        if (reason.get() == reason_name(st, why)) return why;
    }
    return failure::closed;
}

// Stores the status as a Python int on the error.
void set_status(introspect_state* st, PyObject* error, int status)
{
    ref code = integer(status);
    setattr(error, st->n.status.get(), code.get());
}

void fail_waiter(introspect_state* st, PyObject* waiter, PyObject* error)
{
    // The copy keeps the original's message and its reason, status and retry_after attributes.
    ref message = ref::steal(PyObject_Str(error));
    ref own = call(st->introspection_error.get(), message.get());
    for (PyObject* name : {st->n.reason.get(), st->n.status.get(), st->n.retry_after.get()}) {
        ref value = getattr(error, name);
        setattr(own.get(), name, value.get());
    }
    PyException_SetCause(own.get(), PyException_GetCause(error));  // a new reference, stolen
    call_method(waiter, st->n.set_exception.get(), own.get());
}

ref breaker_error(engine& e)
{
    // Turns the breaker's remaining cooldown into whole seconds, at least 1: 0.3 s gives 1, and
    // 4.2 s gives 5.
    double left = e.breaker.remaining(steady_now());
    ref error = new_error(e.st, failure::circuit_open,
                          "the central service is failing: introspections are not sent until it answers again");
    ref wait = integer(std::max(1L, static_cast<long>(std::ceil(left))));
    setattr(error.get(), e.st->n.retry_after.get(), wait.get());
    return error;
}

resilience::breaker::admission admit(engine& e)
{
    auto admission = e.breaker.admit(steady_now());
    // Only refusals are counted here; a normal pass or a probe pass counts nothing.
    if (admission == resilience::breaker::admission::refuse) ++e.stats.rejected;
    return admission;
}

namespace {

// logger.<level>(format, args..., extra=...): the record carries the fields
// every record of the kit does (see the middleware's log), here `event` and
// `reason`, the others None.
void say(introspect_state* st, PyObject* level, const char* event, const char* reason, const char* format,
         std::initializer_list<PyObject*> args)
{
    // The `z` in the format turns a null reason into None.
    ref text_format = text(format);
    ref extra = ref::steal(Py_BuildValue("{s:s,s:z,s:O,s:O,s:O}", "halvo_event", event, "reason", reason, "path",
                                         Py_None, "status", Py_None, "duration_ms", Py_None));
    ref extra_name = ref::steal(Py_BuildValue("(s)", "extra"));
    // For a method vectorcall, argv[0] is the logger itself, so n counts it among the positionals.
    // The name tuple ("extra",) labels the one slot after them, so the dict goes in as extra=.
    PyObject* argv[9] = {st->logger.get(), text_format.get()};
    std::size_t n = 2;
    for (PyObject* a : args) argv[n++] = a;
    argv[n] = extra.get();
    ref done = ref::steal(
        PyObject_VectorcallMethod(level, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, extra_name.get()));
}

// The breaker opened: the requests waiting for a slot would only start
// exchanges it forbids, in every pool of the engine.
void fail_queued(engine& e)
{
    // The pool list is copied first because failing a flight runs Python code that may change
    // e.pools.
    std::vector<ref> pools;
    for (ref& p : e.pools) pools.push_back(ref::borrow(p.get()));
    for (ref& pool_object : pools) {
        pool& p = pool_of(pool_object.get());
        // The queue is taken out and emptied before any flight fails. Flights that already left
        // the queued state are skipped and not counted as rejected.
        std::deque<ref> queued = std::move(p.queue);
        p.queue.clear();
        for (ref& f : queued) {
            if (flight_of(f.get()).state != flight_state::queued) continue;
            ++e.stats.rejected;
            flight_fail(f.get(), breaker_error(e));
        }
    }
}

}  // namespace

// On success, the exchange time on the steady clock feeds the estimate. Failures are sorted three
// ways: answers that are no use still show the service is up, the not-serving reasons count toward
// opening the breaker, and no_slot or shutdown only free a probe.
void learn(engine& e, flight& f, PyObject* error)
{
    introspect_state* st = e.st;
    double now = steady_now();
    bool closed_again = false;
    if (!error) {
        e.estimate.answered(now - f.started);
        e.last.last_success_at = wall_now();
        closed_again = e.breaker.answered();
    } else {
        failure why = failure_of(st, error);
        // The breaker refused this exchange before sending it, so no outcome is recorded.
        if (why == failure::circuit_open) return;  // nothing was sent
        ref message = ref::steal(PyObject_Str(error));
        const char* utf8 = PyUnicode_AsUTF8(message.get());
        if (!utf8) raise_current();
        // The reason's text is kept as a pointer into the module-state name object, which the
        // engine's module reference keeps alive.
        e.last.last_failure = PyUnicode_AsUTF8(reason_name(st, why));
        e.last.last_failure_message = utf8;
        e.last.last_failure_at = wall_now();
        // A time-out tells the estimate that the exchange took at least the whole timeout.
        if (why == failure::timeout) e.estimate.timed_out(e.timeout);
        if (service_answered(why)) {
            closed_again = e.breaker.answered();
        } else if (service_not_serving(why)) {
            // failed() is true only when this failure opens the breaker. That is when the warning
            // is logged and queued requests are failed with the breaker's error.
            if (e.breaker.failed(now, f.probe)) {
                ref count = ref::steal(PyLong_FromSize_t(e.breaker.consecutive_failures()));
                ref cooldown = py_float(e.breaker.cooldown());
                say(st, st->n.warning.get(), "breaker_opened", e.last.last_failure,
                    "%d failed exchanges in a row with the central service (last: %s): stop sending "
                    "introspections for %s s, then probe with one",
                    {count.get(), message.get(), cooldown.get()});
                fail_queued(e);
            }
        } else if (f.probe) {
            e.breaker.probe_abandoned();  // no slot, or shut down: the next request probes
        }
    }
    if (closed_again)
        say(st, st->n.info.get(), "breaker_closed", nullptr, "the central service answers again: introspections resume",
            {});
}

ref stale_stand_in(engine& e, const std::string& key, PyObject* error)
{
    // Returns nothing when stale answers are off or none are kept; otherwise the lookup goes by
    // the token's key at the current steady time.
    if (e.stale_if_error <= 0.0 || e.stale.empty()) return ref();
    const ref* kept = e.stale.find(key, steady_now());
    if (!kept) return ref();
    ref answer = ref::borrow(kept->get());
    std::size_t held_back = 0;
    // The log gate lets one report through per window and counts, in held_back, the stale answers
    // it held back since the last report.
    if (e.stale_log.open("stale", steady_now(), held_back)) {
        ref window = py_float(e.stale_if_error);
        ref why = ref::steal(PyObject_Str(error));
        ref more = ref::steal(PyLong_FromSize_t(held_back));
        if (held_back) {
            say(e.st, e.st->n.warning.get(), "stale_served", nullptr,
                "serving an expired answer (up to %s s past its cache lifetime) because the exchange failed: %s "
                "(%d more since the last report)",
                {window.get(), why.get(), more.get()});
        } else {
            say(e.st, e.st->n.warning.get(), "stale_served", nullptr,
                "serving an expired answer (up to %s s past its cache lifetime) because the exchange failed: %s",
                {window.get(), why.get()});
        }
    }
    // The answer is returned whether or not it was logged.
    return answer;
}

// state(): the breaker and the last outcomes, for probes and metrics.
PyObject* engine_state(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        double now = steady_now();
        ref d = ref::steal(PyDict_New());
        auto put = [&](const char* name, ref value) {
            if (PyDict_SetItemString(d.get(), name, value.get()) < 0) raise_current();
        };
        // A time of 0 means the event never happened, so it is reported as None.
        auto when = [](double at) {
            if (at > 0.0) return py_float(at);
            return none();
        };
        put("breaker", text(resilience::state_name(e.breaker.current(now))));
        put("consecutive_failures", ref::steal(PyLong_FromSize_t(e.breaker.consecutive_failures())));
        // The seconds left before the breaker lets a probe through, as a float.
        put("retry_after", py_float(e.breaker.remaining(now)));
        // last_failure stays null until the first failure has been recorded.
        if (e.last.last_failure) {
            put("last_failure", text(e.last.last_failure));
            put("last_failure_message", text(e.last.last_failure_message.c_str()));
        } else {
            put("last_failure", none());
            put("last_failure_message", none());
        }
        put("last_failure_at", when(e.last.last_failure_at));
        put("last_success_at", when(e.last.last_success_at));
        return d.release();
    });
}

}  // namespace halvo::introspect
