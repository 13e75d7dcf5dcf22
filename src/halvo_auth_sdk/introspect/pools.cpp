// Pools: the connections, flights and slots of one engine on one event loop.
// A pool refers to its loop weakly and registers with the loop's shut-down
// of asynchronous generators, so that it closes with the loop.
#include "state.hpp"

namespace halvo::introspect {

ref loop_of(pool& p) { return weak_target(p.loop_weak.get()); }

namespace {

bool loop_usable(introspect_state* st, PyObject* loop)
{
    return loop && !truthy(call_method(loop, st->n.is_closed.get()).get());
}

// Resolves the pool's `closed` future once its last connection is gone.
void settle_closed(pool& p)
{
    if (p.closing && p.connections.empty() && p.closed && !truthy(call_method(p.closed.get(), p.st->n.done.get()).get()))
        call_method(p.closed.get(), p.st->n.set_result.get(), Py_None);
}

}  // namespace

// A connection of the pool is lost (or never connected).
void pool_connection_gone(PyObject* pool_object, PyObject* conn)
{
    pool& p = pool_of(pool_object);
    remove_from(p.idle, conn);
    remove_from(p.connections, conn);
    settle_closed(p);
}

// Closes everything of the pool now; the returned future (of the pool's loop)
// resolves once every connection is lost. Of a loop that is closed (or
// gone) nothing can run any more: its flights end without touching their
// futures, its connections are let go, and no future is returned.
ref pool_shutdown(PyObject* pool_object, bool loop_usable)
{
    ref keep = ref::borrow(pool_object);
    pool& p = pool_of(pool_object);
    introspect_state* st = p.st;
    ref loop = loop_of(p);
    if (!p.closed && loop && loop_usable) p.closed = call_method(loop.get(), st->n.create_future.get());
    p.closing = true;

    std::vector<ref> flights;
    for (auto& item : p.flights) flights.push_back(ref::borrow(item.second.get()));
    for (ref& f : p.queue) flights.push_back(ref::borrow(f.get()));
    p.queue.clear();
    for (ref& f : flights) {
        if (flight_of(f.get()).state == flight_state::done) continue;
        if (loop_usable) {
            flight_fail(f.get(), new_error(st, failure::shutdown, "the introspection engine was closed"));
        } else {
            flight_abandon(f.get());
        }
    }
    ref timer = std::move(p.timer);
    if (timer && loop_usable) call_method(timer.get(), st->n.cancel.get());

    std::vector<ref> connections;
    for (ref& c : p.connections) connections.push_back(ref::borrow(c.get()));
    p.idle.clear();
    if (loop_usable) {
        for (ref& c : connections) connection_discard(c.get());
        settle_closed(p);
        if (p.closed) return ref::borrow(p.closed.get());
        return ref();
    }
    for (ref& c : connections) {
        connection& conn = connection_of(c.get());
        conn.state = connection_state::closed;
        conn.pool_object.reset();
    }
    p.connections.clear();
    return ref();
}

// Called by the loop's shut-down of asynchronous generators (asyncio.run,
// uvicorn): the pool is registered with the loop as one, so it closes with it.
PyObject* pool_aclose(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        pool& p = pool_of(self);
        ref engine_object = ref::borrow(p.engine_object.get());
        if (engine_object) remove_from(engine_of(engine_object.get()).pools, self);
        ref done = pool_shutdown(self, true);
        if (done) return done.release();
        Py_RETURN_NONE;
    });
}

// The pool of `loop`, opened on first use. Opening one also forgets the
// pools of loops that are gone or closed; the engine's list is taken out
// first, so that no Python code runs while it is being walked.
ref pool_for(PyObject* engine_object, PyObject* loop)
{
    engine& e = engine_of(engine_object);
    for (ref& p : e.pools)
        if (weak_target(pool_of(p.get()).loop_weak.get()).get() == loop) return ref::borrow(p.get());

    std::vector<ref> earlier = std::move(e.pools);
    e.pools.clear();
    std::vector<ref> kept;
    for (ref& p : earlier) {
        ref other = loop_of(pool_of(p.get()));
        if (loop_usable(e.st, other.get())) {
            kept.push_back(std::move(p));
        } else {
            pool_shutdown(p.get(), false);
        }
    }
    // Pools opened meanwhile (by code the checks above ran) stay too.
    for (ref& p : e.pools) kept.push_back(std::move(p));
    e.pools = std::move(kept);

    ref made = make_object<pool>(e.st->pool_type.get());
    pool& p = pool_of(made.get());
    p.st = e.st;
    p.engine_object = ref::borrow(engine_object);
    p.loop_weak = ref::steal(PyWeakref_NewRef(loop, nullptr));
    e.pools.push_back(ref::borrow(made.get()));

    // Register with the loop's shut-down of asynchronous generators, so the
    // pool's connections close before the loop does.
    ref hooks = call(e.st->get_asyncgen_hooks.get());
    ref firstiter = getattr(hooks.get(), e.st->n.firstiter.get());
    if (firstiter.get() != Py_None) call(firstiter.get(), made.get());
    return made;
}

PyMethodDef pool_methods[] = {
    {"aclose", pool_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef pool_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(pool, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace halvo::introspect
