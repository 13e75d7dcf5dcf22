// The Engine type: the small helpers its files share, the request it
// sends, and the way in (introspect) that picks the cache, the pool of the
// running loop, or the httpx path; aclose() and the type's method table.
// Its options are options.cpp, its cache cache.cpp, its counters stats.cpp.
#include "state.hpp"

#include <chrono>
#include <cstdarg>
#include <cstring>

namespace halvo::introspect {

// ---------------------------------------------------------------------------
// Small helpers shared by the engine's files.

double steady_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ref py_float(double v) { return ref::steal(PyFloat_FromDouble(v)); }

ref new_error(introspect_state* st, failure why, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ref message = ref::steal_or_null(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (!message) raise_current();
    ref error = call(st->introspection_error.get(), message.get());
    setattr(error.get(), st->n.reason.get(), reason_name(st, why));
    setattr(error.get(), st->n.status.get(), Py_None);
    ref wait = integer(1);
    setattr(error.get(), st->n.retry_after.get(), wait.get());
    return error;
}

ref new_error_caused_by(introspect_state* st, failure why, PyObject* cause, const char* message)
{
    ref error = new_error(st, why, "%s", message);
    PyException_SetCause(error.get(), ref::borrow(cause).release());
    return error;
}

ref weak_target(PyObject* weak)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(weak, &target) < 0) raise_current();
    return ref::steal_or_null(target);
#else
    PyObject* target = PyWeakref_GetObject(weak);
    if (!target) raise_current();
    if (target == Py_None) return ref();
    return ref::borrow(target);
#endif
}

double loop_time(introspect_state* st, PyObject* loop)
{
    ref now = call_method(loop, st->n.time.get());
    double t = PyFloat_AsDouble(now.get());
    if (t == -1.0 && PyErr_Occurred()) raise_current();
    return t;
}

void remove_from(std::vector<ref>& items, PyObject* o)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].get() == o) {
            ref dropped = std::move(items[i]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// A token goes into a request header as it is: visible ASCII only, so no
// byte of it can end the header or start another.
std::string_view checked_token(PyObject* token)
{
    require_exact_str(token, "token");
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(token, &size);
    if (!bytes) raise_current();
    bool usable = size > 0;
    for (Py_ssize_t i = 0; usable && i < size; ++i) usable = bytes[i] >= '!' && bytes[i] <= '~';
    if (!usable) {
        PyErr_SetString(PyExc_ValueError, "token must be a non-empty text of visible ASCII characters");
        raise_current();
    }
    return {bytes, static_cast<std::size_t>(size)};
}

std::string ascii_text(PyObject* value)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) raise_current();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// The methods.

namespace {

ref resolved_future(introspect_state* st, PyObject* loop, PyObject* value)
{
    ref future = call_method(loop, st->n.create_future.get());
    call_method(future.get(), st->n.set_result.get(), value);
    return future;
}

// The request bytes of one token; `extra` holds header lines of the caller
// ("name: value\r\n" each), sent after the token's.
ref request_for(engine& e, std::string_view token, std::string_view extra)
{
    std::size_t size = e.request_head.size() + token.size() + extra.size() + e.request_tail.size();
    ref request = ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* out = PyBytes_AS_STRING(request.get());
    std::memcpy(out, e.request_head.data(), e.request_head.size());
    out += e.request_head.size();
    std::memcpy(out, token.data(), token.size());
    out += token.size();
    // The head ends with the token's value: the tail starts the next line.
    if (!extra.empty()) {
        *out++ = '\r';
        *out++ = '\n';
        std::memcpy(out, extra.data(), extra.size() - 2);  // without the last line end: the tail brings it
        out += extra.size() - 2;
    }
    std::memcpy(out, e.request_tail.data(), e.request_tail.size());
    return request;
}

bool is_header_name_char(unsigned char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Header lines the caller adds to an exchange (the trace context): a
// sequence of (name, value) str pairs, a name a token and a value visible
// ASCII, so that nothing can end the header or start another.
std::string extra_header_lines(PyObject* headers)
{
    std::string lines;
    if (headers == Py_None) return lines;
    ref items = ref::steal(PySequence_Fast(headers, "introspect(): headers must be a sequence of (name, value) pairs"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(pair, 1))) {
            PyErr_SetString(PyExc_TypeError, "introspect(): each header must be a (str, str) pair");
            raise_current();
        }
        std::string name = ascii_text(PyTuple_GET_ITEM(pair, 0));
        std::string value = ascii_text(PyTuple_GET_ITEM(pair, 1));
        bool usable = !name.empty();
        for (unsigned char ch : name) usable = usable && is_header_name_char(ch);
        for (unsigned char ch : value) usable = usable && ((ch >= 0x20 && ch < 0x7f) || ch == '\t');
        if (!usable) {
            PyErr_Format(PyExc_ValueError, "introspect(): header %R cannot be sent", pair);
            raise_current();
        }
        lines.append(name).append(": ").append(value).append("\r\n");
    }
    return lines;
}

// introspect(token, headers=None, /) -> awaitable of the parsed JSON answer.
// `headers` are sent with the exchange this call starts; a call that joins
// an exchange already in the air, or that the cache answers, sends nothing.
PyObject* engine_introspect(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs < 1 || nargs > 2) {
            PyErr_Format(PyExc_TypeError, "introspect() takes 1 or 2 positional arguments (%zd given)", nargs);
            raise_current();
        }
        PyObject* token = args[0];
        PyObject* headers = nargs == 2 ? args[1] : Py_None;
        engine& e = engine_of(self);
        introspect_state* st = e.st;
        std::string_view value = checked_token(token);
        std::string extra = extra_header_lines(headers);
        // The cache is keyed by a digest so that it holds no token; a flight
        // only lives while its request (which carries the token) does, so
        // without a cache the token itself is its key.
        std::string key = e.caching() || e.proxied ? token_key(e, value) : std::string(value);
        ref loop = call(st->get_running_loop.get());

        if (loop.get() == Py_None || e.proxied) {
            // Not asyncio's loop (trio through anyio), or a proxy: httpx.
            if (!e.caching() && !e.proxied) key = token_key(e, value);
            if (loop.get() == Py_None) call(st->current_async_library.get());  // no async library at all: its error
            ++e.stats.fallback_introspections;
            if (ref hit = cache_hit(e, key)) return call_method(e.fallback.get(), st->n.answered.get(), hit.get()).release();
            if (e.caching()) ++e.stats.cache_misses;
            ref key_bytes = ref::steal(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
            ref remember = getattr(self, st->n.remember.get());
            return call_method(e.fallback.get(), st->n.introspect.get(), token, key_bytes.get(), remember.get(),
                               headers)
                .release();
        }

        if (ref hit = cache_hit(e, key)) return resolved_future(st, loop.get(), hit.get()).release();
        if (e.caching()) ++e.stats.cache_misses;

        ref pool_object = pool_for(self, loop.get());
        pool& p = pool_of(pool_object.get());
        ref waiter = call_method(loop.get(), st->n.create_future.get());
        auto in_air = p.flights.find(key);
        if (in_air != p.flights.end()) {
            ++e.stats.joined;
            flight_of(in_air->second.get()).waiters.push_back(ref::borrow(waiter.get()));
            return waiter.release();
        }

        // The breaker: while the central service is failing nothing is sent,
        // and the answer comes at once (a kept one, with stale_if_error).
        auto admission = admit(e);
        if (admission == resilience::breaker::admission::refuse) {
            ref error = breaker_error(e);
            if (ref stale = stale_stand_in(e, key, error.get())) {
                ++e.stats.stale_served;
                call_method(waiter.get(), st->n.set_result.get(), stale.get());
            } else {
                fail_waiter(st, waiter.get(), error.get());
            }
            return waiter.release();
        }

        ref flight_object = make_object<flight>(st->flight_type.get());
        flight& f = flight_of(flight_object.get());
        f.st = st;
        f.pool_object = ref::borrow(pool_object.get());
        f.key = key;
        f.request = request_for(e, value, extra);
        f.waiters.push_back(ref::borrow(waiter.get()));
        f.probe = admission == resilience::breaker::admission::probe;
        f.deadline = loop_time(st, loop.get()) + e.timeout;
        p.flights.emplace(key, ref::borrow(flight_object.get()));
        f.place = p.by_deadline.insert(p.by_deadline.end(), flight_object.get());
        f.timed = true;
        arm_deadline_timer(pool_object.get(), loop.get());
        if (p.active < e.max_introspections && p.queue.empty()) {
            flight_start(pool_object.get(), flight_object.get());
        } else {
            p.queue.push_back(ref::borrow(flight_object.get()));
        }
        return waiter.release();
    });
}

// aclose() -> awaitable: closes the pools of every loop this engine served
// and the httpx client; the engine opens new ones if used again. The pool of
// a loop that is closed is let go without touching the loop; an error
// closing one pool does not keep the others open (the first is raised once
// all are closed).
PyObject* engine_aclose(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        introspect_state* st = e.st;
        ref loop = call(st->get_running_loop.get());
        std::vector<ref> pools = std::move(e.pools);
        e.pools.clear();
        ref pending = none();
        saved_error first;
        for (ref& p : pools) {
            try {
                ref other = loop_of(pool_of(p.get()));
                bool usable = other && !truthy(call_method(other.get(), st->n.is_closed.get()).get());
                ref done = pool_shutdown(p.get(), usable);
                if (other && other.get() == loop.get() && done) pending = std::move(done);
            } catch (const python_error&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
                saved_error error;
                error.fetch();
                if (!first) first = std::move(error);
            }
        }
        if (first) {
            first.restore();
            raise_current();
        }
        return call_method(e.fallback.get(), st->n.aclose.get(), pending.get()).release();
    });
}

PyObject* engine_get_proxied(PyObject* self, void*) { return PyBool_FromLong(engine_of(self).proxied); }

}  // namespace

PyMethodDef engine_methods[] = {
    {"introspect", fastcall(engine_introspect), METH_FASTCALL,
     "introspect($self, token, headers=None, /)\n--\n\nAwaitable of the parsed JSON answer of the central service; "
     "raises IntrospectionError for every failed exchange. `headers`, (name, value) pairs, go with the exchange "
     "this call starts."},
    {"cached", engine_cached, METH_O,
     "cached($self, token, /)\n--\n\nA fresh cached answer (active, or inactive with negative_ttl), else None."},
    {"aclose", engine_aclose, METH_NOARGS, "aclose($self, /)\n--\n\nClose the connections of every event loop."},
    {"stats", engine_stats, METH_NOARGS, "stats($self, /)\n--\n\nCounters of this engine."},
    {"latency", engine_latency, METH_NOARGS,
     "latency($self, /)\n--\n\nThe exchanges' durations: (bounds, counts per bucket, total seconds)."},
    {"state", engine_state, METH_NOARGS,
     "state($self, /)\n--\n\nThe breaker (closed, open, half_open) and the last outcomes of exchanges."},
    {"_remember", fastcall(engine_remember), METH_FASTCALL, nullptr},
    {"lifetime_of", engine_lifetime_of, METH_O,
     "lifetime_of($self, answer, /)\n--\n\nSeconds the cache keeps this answer, or None when it is not kept."},
    {"key_of", engine_key_of, METH_O, "key_of($self, token, /)\n--\n\nThe digest that keys the token's cache entry."},
    {"forget", engine_forget, METH_O,
     "forget($self, keys, /)\n--\n\nDrop the cache entries of these digests; how many there were."},
    {"limit_lifetime", engine_limit_lifetime, METH_O,
     "limit_lifetime($self, seconds, /)\n--\n\nNo cache entry lives past `seconds` from now (None: no limit)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_getset[] = {
    {"proxied", engine_get_proxied, nullptr, "True when the environment sends introspections through a proxy.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace halvo::introspect
