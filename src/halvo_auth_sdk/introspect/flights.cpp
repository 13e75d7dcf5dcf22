// Flights and slots: one exchange per token in the air, any number of
// waiters, at most max_introspections exchanges per pool, one deadline for
// each flight (waiting for a slot, connecting, writing and reading).
#include "state.hpp"

namespace halvo::introspect {

namespace {

bool has_live_waiter(flight& f)
{
    for (ref& w : f.waiters)
        if (!truthy(call_method(w.get(), f.st->n.done.get()).get())) return true;
    return false;
}

void untime(pool& p, flight& f)
{
    if (!f.timed) return;
    p.by_deadline.erase(f.place);
    f.timed = false;
}

// Takes a flight that no longer needs its exchange out of the pool's books.
void forget_flight(pool& p, PyObject* flight_object)
{
    flight& f = flight_of(flight_object);
    untime(p, f);
    f.request.reset();
    auto at = p.flights.find(f.key);
    if (at != p.flights.end() && at->second.get() == flight_object) {
        ref dropped = std::move(at->second);
        p.flights.erase(at);
    }
}

// The connection an exchange runs on: the idle one that has waited longest
// (and has nothing waiting to be read); else a new one while the pool has
// fewer than max_introspections; else a settling one, claimed; else a new one
// all the same. Connections that closed meanwhile leave the list.
void flight_begin_exchange(PyObject* pool_object, PyObject* flight_object)
{
    pool& p = pool_of(pool_object);
    engine& e = owner(p);
    flight& f = flight_of(flight_object);
    f.state = flight_state::running;
    f.started = steady_now();
    ++p.active;
    ++e.stats.introspections;
    std::vector<ref> available = std::move(p.idle);
    p.idle.clear();
    for (ref& conn : available) {
        connection& c = connection_of(conn.get());
        if (c.state == connection_state::idle || (c.state == connection_state::settling && !c.flight_object))
            p.idle.push_back(std::move(conn));
    }
    for (std::size_t i = 0; i < p.idle.size();) {
        if (connection_of(p.idle[i].get()).state != connection_state::idle) {
            ++i;
            continue;
        }
        ref conn = std::move(p.idle[i]);
        p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
        if (connection_quiet(conn.get())) {
            connection_begin(conn.get(), flight_object, true);
            return;
        }
        i = 0;  // discarding it may have changed the list
    }
    if (!p.idle.empty() && p.connections.size() >= e.max_introspections) {
        ref conn = std::move(p.idle.front());
        p.idle.erase(p.idle.begin());
        connection_claim(conn.get(), flight_object);
        return;
    }
    connection_open(pool_object, flight_object);
}

// Seconds left of a flight's deadline (0 or less: a slot that frees now
// comes too late for it).
double time_left(PyObject* pool_object, flight& f)
{
    ref loop = loop_of(pool_of(pool_object));
    if (!loop) return 0.0;
    return f.deadline - loop_time(f.st, loop.get());
}

// A failed exchange counted by the reason its error gives (an exchange
// interrupted by the process, without an error, as "cancelled").
void count_failure(engine& e, PyObject* error)
{
    if (!error) {
        e.telemetry.failed_because("cancelled");
        return;
    }
    ref reason = getattr_or(error, e.st->n.reason.get(), ref());
    std::string_view name = "failed";
    Py_ssize_t size = 0;
    const char* text = reason && PyUnicode_Check(reason.get()) ? PyUnicode_AsUTF8AndSize(reason.get(), &size) : nullptr;
    if (text) name = std::string_view(text, static_cast<std::size_t>(size));
    else PyErr_Clear();
    e.telemetry.failed_because(name);
}

ref no_slot_error(introspect_state* st, double timeout)
{
    ref seconds = py_float(timeout);
    return new_error(st, failure::no_slot, "no introspection slot became free within the deadline of %S s",
                     seconds.get());
}

}  // namespace

// Sets the pool's one timer for the oldest flight's deadline, unless it is set.
void arm_deadline_timer(PyObject* pool_object, PyObject* loop)
{
    pool& p = pool_of(pool_object);
    if (p.timer || p.by_deadline.empty()) return;
    ref when = py_float(flight_of(p.by_deadline.front()).deadline);
    p.timer = call_method(loop, p.st->n.call_at.get(), when.get(), pool_object);
}

namespace {

// How a flight ends for its waiters.
enum class ending {
    answered,   // each waiter still waiting gets the answer
    failed,     // each gets its own IntrospectionError
    cancelled,  // each is cancelled (the exchange was interrupted)
    abandoned,  // none is touched: they belong to a loop that is closed
};

// Ends a flight: takes it out of its pool's books, frees its slot, retires
// its connection if the exchange was cut short, tells the waiters, and lets
// a queued flight have the slot.
void end_flight(PyObject* flight_object, ending how, PyObject* answer, std::size_t answer_bytes, PyObject* error)
{
    ref keep = ref::borrow(flight_object);
    flight& f = flight_of(flight_object);
    if (f.state == flight_state::done || !f.pool_object) return;
    bool held_slot = f.state == flight_state::running;
    f.state = flight_state::done;
    ref pool_object = std::move(f.pool_object);
    pool& p = pool_of(pool_object.get());
    engine& e = owner(p);

    forget_flight(p, flight_object);
    if (held_slot) --p.active;
    std::vector<ref> waiters = std::move(f.waiters);
    f.waiters.clear();

    // An exchange cut short (deadline, shut-down) leaves its connection in an
    // unknown state: it is never reused.
    if (ref conn = std::move(f.connection_object)) {
        connection& c = connection_of(conn.get());
        if (c.flight_object.get() == flight_object) {
            c.flight_object.reset();
            if (how != ending::abandoned) connection_discard(conn.get());
        }
    }
    if (how == ending::abandoned) {
        if (f.probe) e.breaker.probe_abandoned();
        return;
    }

    if (held_slot) e.telemetry.took(steady_now() - f.started);
    // With stale_if_error, a kept active answer stands in for a failure
    // (not for the engine's own shut-down).
    ref stand_in;
    if (how == ending::answered) {
        ++e.telemetry.answered;
        cache_answer(e, f.key, answer, answer_bytes);
    } else {
        ++e.stats.failures;
        count_failure(e, error);
        if (how == ending::failed && failure_of(f.st, error) != failure::shutdown)
            stand_in = stale_stand_in(e, f.key, error);
    }
    if (how == ending::answered) {
        learn(e, f, nullptr);
    } else if (how == ending::failed) {
        learn(e, f, error);
    } else if (f.probe) {
        e.breaker.probe_abandoned();  // interrupted: the next request probes
    }
    for (ref& w : waiters) {
        // A waiter that was cancelled has left; the others still get the answer.
        if (truthy(call_method(w.get(), f.st->n.done.get()).get())) continue;
        if (how == ending::answered) {
            call_method(w.get(), f.st->n.set_result.get(), answer);
        } else if (how == ending::cancelled) {
            call_method(w.get(), f.st->n.cancel.get());
        } else if (stand_in) {
            ++e.stats.stale_served;
            call_method(w.get(), f.st->n.set_result.get(), stand_in.get());
        } else {
            fail_waiter(f.st, w.get(), error);
        }
    }
    pool_pump(pool_object.get());
}

}  // namespace

// Ends a flight with an answer or with an error (exactly one is set).
void flight_finish(PyObject* flight_object, PyObject* answer, std::size_t answer_bytes, PyObject* error)
{
    end_flight(flight_object, answer ? ending::answered : ending::failed, answer, answer_bytes, error);
}

void flight_fail(PyObject* flight_object, ref error) { flight_finish(flight_object, nullptr, 0, error.get()); }

void flight_abandon(PyObject* flight_object) { end_flight(flight_object, ending::abandoned, nullptr, 0, nullptr); }

// Takes a slot for the flight and starts its exchange; a failure to start
// (the loop refused the connection attempt) fails the flight, not the
// caller. Only errors (Exception) are turned into a failed exchange: an
// interruption (KeyboardInterrupt, SystemExit) cancels the flight's waiters,
// frees its slot and goes on up.
void flight_start(PyObject* pool_object, PyObject* flight_object)
{
    try {
        flight_begin_exchange(pool_object, flight_object);
    } catch (const python_error&) {
        saved_error cause;
        cause.fetch();
        flight& f = flight_of(flight_object);
        if (!cause.is(PyExc_Exception)) {
            end_flight(flight_object, ending::cancelled, nullptr, 0, nullptr);
            cause.restore();
            throw;
        }
        ref error = new_error(f.st, failure::unreachable, "the introspection could not start: %S", cause.value());
        PyException_SetCause(error.get(), ref::borrow(cause.value()).release());
        flight_fail(flight_object, std::move(error));
    }
}

// Starts queued flights while slots are free; flights whose waiters have all
// left are dropped without an exchange.
void pool_pump(PyObject* pool_object)
{
    pool& p = pool_of(pool_object);
    engine& e = owner(p);
    // Finishing a flight pumps again; the loop further up goes on instead, so
    // a queue of expired flights does not nest one call per flight.
    if (p.pumping) return;
    p.pumping = true;
    struct pumped {
        pool& p;
        ~pumped() { p.pumping = false; }
    } done_pumping{p};
    while (p.active < e.max_introspections && !p.queue.empty() && !p.closing) {
        ref next = std::move(p.queue.front());
        p.queue.pop_front();
        flight& f = flight_of(next.get());
        if (f.state != flight_state::queued) continue;
        double left = time_left(pool_object, f);
        if (left <= 0.0) {
            flight_fail(next.get(), no_slot_error(f.st, e.timeout));
            continue;
        }
        if (!has_live_waiter(f)) {
            if (f.probe) e.breaker.probe_abandoned();
            f.state = flight_state::done;
            forget_flight(p, next.get());
            f.pool_object.reset();
            continue;
        }
        // A slot freed this late is no use when what is left of the deadline
        // cannot cover an exchange: fail now rather than open a connection
        // that the deadline will cut (a central service that accepts and
        // never answers would otherwise get a new connection per slot freed).
        if (left < e.estimate.needed()) {
            ++e.stats.failed_fast;
            ref have = py_float(left), need = py_float(e.estimate.needed());
            flight_fail(next.get(), new_error(f.st, failure::no_slot,
                                              "a slot became free with %S s of the deadline left, less than an "
                                              "exchange takes (about %S s)",
                                              have.get(), need.get()));
            continue;
        }
        // A queued probe keeps its turn; any other asks the breaker.
        if (!f.probe) {
            auto admission = admit(e);
            if (admission == resilience::breaker::admission::refuse) {
                flight_fail(next.get(), breaker_error(e));
                continue;
            }
            f.probe = admission == resilience::breaker::admission::probe;
        }
        flight_start(pool_object, next.get());
    }
}

// The deadline of the whole exchange: the loop calls the pool at the oldest
// flight's deadline; every flight due by then fails, and the timer is set
// again for the next one.
PyObject* pool_deadlines(PyObject* self, PyObject*, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        pool& p = pool_of(self);
        p.timer.reset();
        ref loop = loop_of(p);
        if (!loop) Py_RETURN_NONE;
        double now = loop_time(p.st, loop.get());
        // The loop runs a timer up to its clock's resolution early.
        constexpr double early = 1e-3;
        double timeout = owner(p).timeout;
        while (!p.by_deadline.empty()) {
            ref due = ref::borrow(p.by_deadline.front());
            flight& f = flight_of(due.get());
            if (f.deadline > now + early) break;
            if (f.state == flight_state::queued) {
                flight_fail(due.get(), no_slot_error(p.st, timeout));
            } else {
                ref seconds = py_float(timeout);
                flight_fail(due.get(), new_error(p.st, failure::timeout,
                                                 "the central service did not answer within the deadline of %S s",
                                                 seconds.get()));
            }
            if (f.timed) untime(p, f);  // failed already: never look at it again
        }
        arm_deadline_timer(self, loop.get());
        Py_RETURN_NONE;
    });
}

}  // namespace halvo::introspect
