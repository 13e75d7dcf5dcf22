// The Engine type: its options, the request it sends, the cache of active
// answers, and the way in (introspect) that picks the pool of the running
// loop, the cache, or the httpx path.
#include "state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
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

namespace {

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

}  // namespace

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
// Construction.

namespace {

ref build_fallback(engine& e, PyObject* client_id, PyObject* client_secret)
{
    ref timeout = py_float(e.timeout);
    ref max_connections = ref::steal(PyLong_FromSize_t(e.max_introspections));
    ref verify = e.ssl_context.get() != Py_None ? ref::borrow(e.ssl_context.get()) : ref::borrow(Py_True);
    return call_kw(e.st->fallback_class.get(), {e.url.get(), client_id, client_secret}, e.st->fallback_keywords,
                   {timeout.get(), max_connections.get(), verify.get(), e.st->decode_answer.get(),
                    e.st->introspection_error.get()});
}

// Header values go on the wire as Latin-1 text without control characters.
std::string header_value(PyObject* value, const char* name)
{
    require_exact_str(value, name);
    ref encoded = ref::steal_or_null(PyUnicode_AsLatin1String(value));
    if (!encoded) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be Latin-1 text", name);
        raise_current();
    }
    std::string out(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    for (unsigned char ch : out)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
            PyErr_Format(PyExc_ValueError, "%s must not contain control characters", name);
            raise_current();
        }
    return out;
}

std::string ascii_text(PyObject* value)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) raise_current();
    return std::string(utf8, static_cast<std::size_t>(size));
}

[[noreturn]] void refuse(const char* message)
{
    PyErr_SetString(PyExc_ValueError, message);
    raise_current();
}

}  // namespace

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* keywords[] = {"introspect_url",    "client_id",         "client_secret",
                                         "timeout",           "cache_ttl",         "cache_size",
                                         "max_introspections", "ssl_context",      "cache_bytes",
                                         "cache_key",         "breaker_threshold", "breaker_cooldown",
                                         "stale_if_error",    "negative_ttl",      nullptr};
        PyObject *url, *client_id, *client_secret, *ssl_context = Py_None, *cache_key = Py_None;
        double timeout = 3.0, cache_ttl = 0.0, breaker_cooldown = 5.0, stale_if_error = 0.0, negative_ttl = 0.0;
        Py_ssize_t cache_size = 10000, max_introspections = 100, breaker_threshold = 5;
        Py_ssize_t cache_bytes = static_cast<Py_ssize_t>(default_cache_bytes);
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$ddnnOnOnddd:Engine", const_cast<char**>(keywords), &url,
                                         &client_id, &client_secret, &timeout, &cache_ttl, &cache_size,
                                         &max_introspections, &ssl_context, &cache_bytes, &cache_key,
                                         &breaker_threshold, &breaker_cooldown, &stale_if_error, &negative_ttl))
            raise_current();
        if (cache_key != Py_None && (!PyBytes_CheckExact(cache_key) || PyBytes_GET_SIZE(cache_key) < 16)) {
            PyErr_SetString(PyExc_TypeError, "cache_key must be None or bytes of at least 16 bytes");
            raise_current();
        }
        require_exact_str(url, "introspect_url");
        std::string id_value = header_value(client_id, "client_id");
        std::string secret_value = header_value(client_secret, "client_secret");
        if (!(timeout > 0.0) || !std::isfinite(timeout)) refuse("timeout must be a positive number of seconds");
        if (!(cache_ttl >= 0.0) || !std::isfinite(cache_ttl))
            refuse("cache_ttl must be zero (no cache) or a positive number of seconds");
        if (cache_size < 0) refuse("cache_size must not be negative");
        if (cache_bytes < 0) refuse("cache_bytes must not be negative");
        if (max_introspections < 1) refuse("max_introspections must be at least 1");
        if (breaker_threshold < 0) refuse("breaker_threshold must not be negative (0 turns the breaker off)");
        if (!(breaker_cooldown > 0.0) || !std::isfinite(breaker_cooldown))
            refuse("breaker_cooldown must be a positive number of seconds");
        if (!(stale_if_error >= 0.0) || !std::isfinite(stale_if_error))
            refuse("stale_if_error must be zero (off) or a positive number of seconds");
        if (stale_if_error > 0.0 && cache_ttl <= 0.0)
            refuse("stale_if_error needs cache_ttl > 0: only cached answers can stand in for failures");
        if (!(negative_ttl >= 0.0) || !std::isfinite(negative_ttl))
            refuse("negative_ttl must be zero (off) or a positive number of seconds");
        ref module = ref::borrow(PyType_GetModule(type));
        if (!module) raise_current();
        introspect_state* st = module_state_slots<introspect_state>::of(module.get());

        // The URL: http or https, a host, an optional port; the request
        // target is its path and query as written.
        ref parts = call(st->urlsplit.get(), url);
        ref scheme = getattr(parts.get(), st->n.scheme.get());
        bool https = equal(scheme.get(), st->n.https.get());
        if (!https && !equal(scheme.get(), st->n.http.get())) {
            PyErr_Format(PyExc_ValueError, "introspect_url must be an http or https URL, not %R", url);
            raise_current();
        }
        // Credentials in the URL would be sent nowhere (or, through httpx,
        // as Basic authentication in place of the token).
        if (getattr(parts.get(), st->n.username.get()).get() != Py_None ||
            getattr(parts.get(), st->n.password.get()).get() != Py_None)
            refuse("introspect_url must not carry credentials (user:password@): the service's credentials go in "
                   "client_id and client_secret");
        ref hostname = getattr(parts.get(), st->n.hostname.get());
        ref explicit_port = getattr(parts.get(), st->n.port.get());  // ValueError for a bad port
        if (hostname.get() == Py_None || PyUnicode_GetLength(hostname.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "introspect_url has no host: %R", url);
            raise_current();
        }
        std::string host = ascii_text(hostname.get());
        std::string target = ascii_text(getattr(parts.get(), st->n.path.get()).get());
        if (target.empty()) target = "/";
        std::string query = ascii_text(getattr(parts.get(), st->n.query.get()).get());
        if (!query.empty()) target += "?" + query;
        for (unsigned char ch : target + host)
            if (ch <= ' ' || ch >= 0x7f) {
                PyErr_Format(PyExc_ValueError, "introspect_url must be written in visible ASCII: %R", url);
                raise_current();
            }
        std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (explicit_port.get() != Py_None)
            host_header += ":" + ascii_text(ref::steal(PyObject_Str(explicit_port.get())).get());

        ref self = make_object<engine>(reinterpret_cast<PyObject*>(type));
        engine& e = engine_of(self.get());
        e.st = st;
        e.module = std::move(module);
        e.url = ref::borrow(url);
        e.host = ref::borrow(hostname.get());
        e.port = explicit_port.get() != Py_None ? ref::borrow(explicit_port.get()) : integer(https ? 443 : 80);
        e.timeout = timeout;
        e.cache_ttl = cache_ttl;
        if (cache_key != Py_None) e.cache_key = ref::borrow(cache_key);
        e.cache.set_limits(static_cast<std::size_t>(cache_size), static_cast<std::size_t>(cache_bytes));
        e.stale.set_limits(static_cast<std::size_t>(cache_size), static_cast<std::size_t>(cache_bytes));
        e.negative_ttl = negative_ttl;
        e.stale_if_error = stale_if_error;
        e.breaker = resilience::breaker(static_cast<std::size_t>(breaker_threshold), breaker_cooldown);
        e.max_introspections = static_cast<std::size_t>(max_introspections);
        if (https) {
            if (ssl_context == Py_None) {
                if (!st->trust_store) st->trust_store = call(st->create_ssl_context.get());
                ssl_context = st->trust_store.get();
            }
            e.ssl_context = ref::borrow(ssl_context);
            e.server_hostname = ref::borrow(hostname.get());
        } else {
            e.ssl_context = none();
            e.server_hostname = none();
        }
        e.request_head = "POST " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\nAuthorization: Bearer ";
        e.request_tail = "\r\nX-Client-Id: " + id_value + "\r\nX-Client-Secret: " + secret_value +
                         "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n";

        // A proxy configured for this URL (HTTP(S)_PROXY / ALL_PROXY, not
        // bypassed by NO_PROXY) sends every introspection through httpx.
        ref proxies = call(st->getproxies.get());
        ref proxy = mapping_get(proxies.get(), https ? st->n.https.get() : st->n.http.get(), st->n.get.get());
        if (!truthy(proxy.get())) proxy = mapping_get(proxies.get(), st->n.all.get(), st->n.get.get());
        if (truthy(proxy.get())) {
            ref host_and_port = ref::steal(PyUnicode_FromString(host_header.c_str()));
            e.proxied = !truthy(call(st->proxy_bypass.get(), host_and_port.get(), proxies.get()).get());
        }
        e.fallback = build_fallback(e, client_id, client_secret);
        if (e.proxied) {
            ref message = text("introspection requests to %s go through the proxy configured in the environment");
            ref where = ref::steal(PyUnicode_FromString(host_header.c_str()));
            // The fields every record of the kit carries (see the middleware's log).
            ref extra = ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O,s:O}", "halvo_event", "proxied", "reason", Py_None,
                                                 "path", Py_None, "status", Py_None, "duration_ms", Py_None));
            ref extra_name = ref::steal(Py_BuildValue("(s)", "extra"));
            call_method_kw(st->logger.get(), st->n.info.get(), {message.get(), where.get()}, extra_name.get(),
                           {extra.get()});
        }
        return self.release();
    });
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

PyObject* engine_stats(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = engine_of(self);
        std::size_t in_flight = 0, waiting = 0, open = 0, idle = 0;
        for (ref& p : e.pools) {
            pool& each = pool_of(p.get());
            in_flight += each.active;
            for (ref& f : each.queue) waiting += flight_of(f.get()).state == flight_state::queued;
            open += each.connections.size();
            idle += each.idle.size();
        }
        ref d = ref::steal(PyDict_New());
        auto put = [&](const char* name, unsigned long long v) {
            ref number = ref::steal(PyLong_FromUnsignedLongLong(v));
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
        ref bounds = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t.bounds.size())));
        for (std::size_t i = 0; i < t.bounds.size(); ++i)
            PyTuple_SET_ITEM(bounds.get(), static_cast<Py_ssize_t>(i), py_float(t.bounds[i]).release());
        ref counts = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t.counts.size())));
        for (std::size_t i = 0; i < t.counts.size(); ++i) {
            ref count = ref::steal(PyLong_FromUnsignedLongLong(t.counts[i]));
            PyTuple_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), count.release());
        }
        ref seconds = py_float(t.seconds);
        return PyTuple_Pack(3, bounds.get(), counts.get(), seconds.get());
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
