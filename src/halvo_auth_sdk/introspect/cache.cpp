// The engine's side of its cache of answers (the store itself is
// answer_cache.hpp): the keys tokens are digested to, how long an answer
// is kept, and the methods that read, fill, cut and empty it for the httpx
// path and the shared cache.
#include "state.hpp"

#include <algorithm>
#include <cmath>

namespace halvo::introspect {

// The cache and the flights are keyed by the token's SHA-256, so neither
// keeps a token; with a cache key (a shared cache), by its HMAC-SHA256 under
// that key, the digest every process of the fleet uses for the token.
std::string token_key(engine& e, std::string_view token)
{
    introspect_state* st = e.st;
    ref bytes = ref::steal(PyBytes_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    ref digest;
    if (e.cache_key) {
        digest = call(st->hmac_digest.get(), e.cache_key.get(), bytes.get(), st->n.sha256.get());
    } else {
        ref hash = call(st->sha256.get(), bytes.get());
        digest = call_method(hash.get(), st->n.digest.get());
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(digest.get(), &p, &n) < 0) raise_current();
    return std::string(p, static_cast<std::size_t>(n));
}

// A fresh cached answer of `key` (a new reference, taken before anything
// else can change the cache), or an empty ref: an active one, or with
// negative_ttl an inactive one.
ref cache_hit(engine& e, const std::string& key)
{
    if (!e.caching() || e.cache.empty()) return ref();
    const ref* hit = e.cache.find(key, steady_now());
    if (!hit) return ref();
    ref answer = ref::borrow(hit->get());
    PyObject* active = PyDict_GetItemWithError(answer.get(), e.st->n.active.get());
    if (!active && PyErr_Occurred()) raise_current();
    if (active == Py_True) {
        ++e.stats.cache_hits;
    } else {
        ++e.stats.negative_hits;
    }
    return answer;
}

// ---------------------------------------------------------------------------
// How long an answer may be kept: a JSON object whose "active" is exactly
// true, for cache_ttl seconds and never past its numeric "exp"; 0 when it is
// not to be kept. The shared cache keeps answers by the same rule.
namespace {

// Seconds until the answer's numeric "exp" (HUGE_VAL without one; 0 or less
// once it has passed).
double until_exp(engine& e, PyObject* answer)
{
    PyObject* exp = PyDict_GetItemWithError(answer, e.st->n.exp.get());
    if (!exp && PyErr_Occurred()) raise_current();
    if (!exp || !(PyLong_CheckExact(exp) || PyFloat_CheckExact(exp))) return HUGE_VAL;
    // A time after now, or the answer is not kept: an integer beyond any
    // date, a number that is not finite, a time passed.
    double expires_at = PyFloat_CheckExact(exp) ? PyFloat_AS_DOUBLE(exp) : PyLong_AsDouble(exp);
    if (expires_at == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_current();
        PyErr_Clear();
        return 0.0;
    }
    if (!std::isfinite(expires_at)) return 0.0;
    double remaining = expires_at - wall_now();
    return remaining > 0.0 ? remaining : 0.0;
}

bool is_active(engine& e, PyObject* answer)
{
    PyObject* active = PyDict_GetItemWithError(answer, e.st->n.active.get());
    if (!active && PyErr_Occurred()) raise_current();
    return active == Py_True;
}

double answer_lifetime(engine& e, PyObject* answer)
{
    if (!e.caching() || !PyDict_CheckExact(answer) || !is_active(e, answer)) return 0.0;
    return std::min(e.cache_ttl, until_exp(e, answer));
}

}  // namespace

// The cache's side of an answer: kept for its lifetime, nor past
// `lifetime_limit` (what a shared entry has left) or the engine's limit;
// `answer_bytes` (its size as received) counts against the byte bound.
// With stale_if_error an active answer is also kept that much longer to
// stand in for failures (never past "exp" or those limits either); with
// negative_ttl an inactive one is kept that long.
void cache_answer(engine& e, const std::string& key, PyObject* answer, std::size_t answer_bytes,
                  double lifetime_limit)
{
    if (!e.caching() || !PyDict_CheckExact(answer)) return;
    double bound = std::min(lifetime_limit, e.lifetime_limit);
    double now = steady_now();
    if (!is_active(e, answer)) {
        e.stale.erase(key);
        double keep = std::min(e.negative_ttl, bound);
        if (keep > 0.0) e.cache.store(key, ref::borrow(answer), answer_bytes, now + keep, now);
        return;
    }
    double lifetime = std::min(answer_lifetime(e, answer), bound);
    if (!(lifetime > 0.0)) return;
    e.cache.store(key, ref::borrow(answer), answer_bytes, now + lifetime, now);
    if (e.stale_if_error > 0.0) {
        double kept = std::min({lifetime + e.stale_if_error, until_exp(e, answer), bound});
        e.stale.store(key, ref::borrow(answer), answer_bytes, now + kept, now);
    }
}

// ---------------------------------------------------------------------------
// The cache's methods.

// cached(token) -> a fresh cached active answer, or None.
PyObject* engine_cached(PyObject* self, PyObject* token)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        std::string_view value = checked_token(token);
        if (!e.caching() || e.cache.empty()) Py_RETURN_NONE;
        ref hit = cache_hit(e, token_key(e, value));
        if (!hit) Py_RETURN_NONE;
        return hit.release();
    });
}

// The httpx path and the shared cache hand their answers here, for the
// cache: _remember(key, answer[, answer_bytes[, lifetime]]), `lifetime` the
// most seconds the entry may live.
PyObject* engine_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs < 2 || nargs > 4 || !PyBytes_Check(args[0]) || (nargs >= 3 && !PyLong_Check(args[2])) ||
            (nargs == 4 && !PyFloat_Check(args[3]) && !PyLong_Check(args[3]))) {
            PyErr_SetString(PyExc_TypeError,
                            "_remember(key: bytes, answer, answer_bytes: int = 0, lifetime: float = inf)");
            raise_current();
        }
        std::size_t answer_bytes = 0;
        if (nargs >= 3) {
            answer_bytes = PyLong_AsSize_t(args[2]);
            if (answer_bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_current();
        }
        double lifetime = HUGE_VAL;
        if (nargs == 4) {
            lifetime = PyFloat_AsDouble(args[3]);
            if (lifetime == -1.0 && PyErr_Occurred()) raise_current();
        }
        engine& e = engine_of(self);
        std::string key(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(args[0])));
        cache_answer(e, key, args[1], answer_bytes, lifetime);
        Py_RETURN_NONE;
    });
}

// lifetime_of(answer) -> seconds the cache keeps this answer, or None when
// it is not kept.
PyObject* engine_lifetime_of(PyObject* self, PyObject* answer)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        double lifetime = answer_lifetime(engine_of(self), answer);
        if (!(lifetime > 0.0)) Py_RETURN_NONE;
        return PyFloat_FromDouble(lifetime);
    });
}

// key_of(token) -> the digest that keys the token's cache entry.
PyObject* engine_key_of(PyObject* self, PyObject* token)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        std::string key = token_key(e, checked_token(token));
        return PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    });
}

// forget(keys) -> how many of the digests had an entry; those entries go.
PyObject* engine_forget(PyObject* self, PyObject* keys)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        ref items = ref::steal(PySequence_Fast(keys, "forget() takes an iterable of bytes"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        std::size_t before = e.cache.size();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* key = PySequence_Fast_GET_ITEM(items.get(), i);
            if (!PyBytes_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "forget() takes an iterable of bytes");
                raise_current();
            }
            std::string digest(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
            e.cache.erase(digest);
            e.stale.erase(digest);  // a revoked token's answer never stands in for a failure
        }
        return PyLong_FromSize_t(before - e.cache.size());
    });
}

// limit_lifetime(seconds | None): while a shared cache cannot hear
// revocations, no entry lives longer than `seconds` from now on (the ones
// held are cut to it); None lifts the limit for new entries.
PyObject* engine_limit_lifetime(PyObject* self, PyObject* seconds)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        if (seconds == Py_None) {
            e.lifetime_limit = HUGE_VAL;
            Py_RETURN_NONE;
        }
        double limit = PyFloat_AsDouble(seconds);
        if (limit == -1.0 && PyErr_Occurred()) raise_current();
        if (!(limit >= 0.0)) {
            PyErr_SetString(PyExc_ValueError, "limit_lifetime() takes None or seconds >= 0");
            raise_current();
        }
        e.lifetime_limit = limit;
        e.cache.cap_expiries(steady_now() + limit);
        e.stale.cap_expiries(steady_now() + limit);
        Py_RETURN_NONE;
    });
}

}  // namespace halvo::introspect
