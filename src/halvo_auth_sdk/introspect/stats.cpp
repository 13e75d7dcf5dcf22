// What an engine reports of its work: stats() (counters) and latency()
// (the exchanges' durations). state() (the breaker and the last outcomes)
// is resilience.cpp.
#include "state.hpp"

namespace halvo::introspect {

// stats() -> a dict of the engine's counters.
PyObject* engine_stats(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        // The pool figures are not stored counters: they are summed across every pool each time
        // stats() is called, so two pools with 3 and 1 active flights report in_flight 4.
        std::size_t in_flight = 0, waiting = 0, open = 0, idle = 0;
        for (ref& p : e.pools) {
            pool& each = pool_of(p.get());
            in_flight += each.active;
            // The comparison adds 0 or 1, so only queue entries still in the queued state count; a
            // queue of 3 holding one flight no longer queued adds 2.
            for (ref& f : each.queue) waiting += flight_of(f.get()).state == flight_state::queued;
            open += each.connections.size();
            idle += each.idle.size();
        }
        ref d = ref::steal(PyDict_New());
        auto put = [&](const char* name, unsigned long long v) {
            ref number = ref::steal(PyLong_FromUnsignedLongLong(v));
            // PyDict_SetItemString does not steal the value, so the dict holds its own reference;
            // a failed insert raises the current Python error and ends the lambda.
            if (PyDict_SetItemString(d.get(), name, number.get()) < 0) raise_current();
        };
        put("introspections", e.stats.introspections);
        put("fallback_introspections", e.stats.fallback_introspections);
        put("joined", e.stats.joined);
        put("connections_opened", e.stats.connections_opened);
        put("retries", e.stats.retries);
        put("failures", e.stats.failures);
        put("cache_hits", e.stats.cache_hits);
        put("cache_misses", e.stats.cache_misses);
        // The expiry, eviction, size and byte figures come from the cache object itself rather
        // than from e.stats.
        put("cache_expired", e.cache.expired());
        put("cache_evicted", e.cache.evicted());
        put("cache_entries", e.cache.size());
        put("cache_bytes", e.cache.bytes());
        put("discarded_connections", e.stats.discarded);
        put("retired_connections", e.stats.retired);
        put("in_flight", in_flight);
        put("waiting", waiting);
        put("open_connections", open);
        put("idle_connections", idle);
        put("pools", e.pools.size());
        put("consecutive_failures", e.breaker.consecutive_failures());
        put("breaker_opened", e.breaker.times_opened());
        put("rejected", e.stats.rejected);
        put("failed_fast", e.stats.failed_fast);
        put("stale_served", e.stats.stale_served);
        put("negative_hits", e.stats.negative_hits);
        put("exchanges_answered", e.telemetry.answered);
        // One key per failure reason, in the map's sorted order: a reason "timeout" with 2
        // failures appears as exchanges_timeout: 2.
        for (const auto& [reason, count] : e.telemetry.failed) {
            std::string name = "exchanges_" + reason;
            put(name.c_str(), count);
        }
        return d.release();
    });
}

// latency() -> (bounds, counts, seconds): the exchanges of the native path
// by duration. counts has one more item than bounds (beyond the last bound);
// neither is cumulative.
PyObject* engine_latency(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const exchange_telemetry& t = engine_of(self).telemetry;
        // PyTuple_SET_ITEM steals the item's reference, hence release(); every slot is filled
        // before the tuple leaves.
        ref bounds = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t.bounds.size())));
        for (std::size_t i = 0; i < t.bounds.size(); ++i)
            PyTuple_SET_ITEM(bounds.get(), static_cast<Py_ssize_t>(i), py_float(t.bounds[i]).release());
        // With 14 bounds this tuple has 15 counts; the last one is for exchanges over 10 s.
        ref counts = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t.counts.size())));
        for (std::size_t i = 0; i < t.counts.size(); ++i) {
            ref count = ref::steal(PyLong_FromUnsignedLongLong(t.counts[i]));
            PyTuple_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), count.release());
        }
        ref seconds = py_float(t.seconds);
        // PyTuple_Pack adds its own references, so the three refs still drop theirs.
        return PyTuple_Pack(3, bounds.get(), counts.get(), seconds.get());
    });
}

}  // namespace halvo::introspect
