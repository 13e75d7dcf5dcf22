// Engine(...): its options checked, the URL taken apart into what is
// dialled and the request bytes around the token, the trust store, the
// proxy of the environment and the httpx path.
#include "state.hpp"

#include <cmath>

namespace halvo::introspect {

namespace {

// Builds the httpx-path client from the URL and the Python credential objects as given, not their
// Latin-1 copies. It passes the engine's timeout, max_introspections as the connection bound, a
// verify value, the shared answer decoder and the error class, in the order fallback_keywords
// names them.
ref build_fallback(engine& e, PyObject* client_id, PyObject* client_secret)
{
    ref timeout = py_float(e.timeout);
    ref max_connections = ref::steal(PyLong_FromSize_t(e.max_introspections));
    // An http engine keeps None as its ssl_context, so its fallback gets verify=True.
    ref verify = e.ssl_context.get() != Py_None ? ref::borrow(e.ssl_context.get()) : ref::borrow(Py_True);
    return call_kw(e.st->fallback_class.get(), {e.url.get(), client_id, client_secret}, e.st->fallback_keywords,
                   {timeout.get(), max_connections.get(), verify.get(), e.st->decode_answer.get(),
                    e.st->introspection_error.get()});
}

// Header values go on the wire as Latin-1 text without control characters.
std::string header_value(PyObject* value, const char* name)
{
    // Encoding to Latin-1 fails for any character above U+00FF: "é" becomes the single byte 0xE9,
    // while "€" gets this ValueError in place of the codec's error.
    require_exact_str(value, name);
    ref encoded = ref::steal_or_null(PyUnicode_AsLatin1String(value));
    if (!encoded) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be Latin-1 text", name);
        raise_current();
    }
    std::string out(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    // Tab is the only control byte let through. A CR or LF would end the header line inside
    // request_tail and start another header.
    for (unsigned char ch : out)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
            PyErr_Format(PyExc_ValueError, "%s must not contain control characters", name);
            raise_current();
        }
    return out;
}

// Being noreturn lets each option check below fit on one line with no else branch.
[[noreturn]] void refuse(const char* message)
{
    PyErr_SetString(PyExc_ValueError, message);
    raise_current();
}

}  // namespace

// Builds an Engine. The URL and the two credentials are positional, and every other option is
// keyword-only, as the `$` in the format says. All checks run before the object exists, so a bad
// option never leaves a half-filled engine behind.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* keywords[] = {"introspect_url",    "client_id",         "client_secret",
                                         "timeout",           "cache_ttl",         "cache_size",
                                         "max_introspections", "ssl_context",      "cache_bytes",
                                         "cache_key",         "breaker_threshold", "breaker_cooldown",
                                         "stale_if_error",    "negative_ttl",      nullptr};
        PyObject *url, *client_id, *client_secret, *ssl_context = Py_None, *cache_key = Py_None;
        // Defaults for options the caller leaves out.
        double timeout = 3.0, cache_ttl = 0.0, breaker_cooldown = 5.0, stale_if_error = 0.0, negative_ttl = 0.0;
        Py_ssize_t cache_size = 10000, max_introspections = 100, breaker_threshold = 5;
        Py_ssize_t cache_bytes = static_cast<Py_ssize_t>(default_cache_bytes);
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$ddnnOnOnddd:Engine", const_cast<char**>(keywords), &url,
                                         &client_id, &client_secret, &timeout, &cache_ttl, &cache_size,
                                         &max_introspections, &ssl_context, &cache_bytes, &cache_key,
                                         &breaker_threshold, &breaker_cooldown, &stale_if_error, &negative_ttl))
            raise_current();
        // A cache_key that is not bytes, or is bytes shorter than 16, raises TypeError rather than
        // ValueError.
        if (cache_key != Py_None && (!PyBytes_CheckExact(cache_key) || PyBytes_GET_SIZE(cache_key) < 16)) {
            PyErr_SetString(PyExc_TypeError, "cache_key must be None or bytes of at least 16 bytes");
            raise_current();
        }
        require_exact_str(url, "introspect_url");
        std::string id_value = header_value(client_id, "client_id");
        std::string secret_value = header_value(client_secret, "client_secret");
        // Writing the test as `!(x > 0.0)` also refuses NaN, because every comparison with NaN is
        // false; isfinite then refuses infinity.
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
        // Stale answers come only from the cache, so stale_if_error=30 with cache_ttl=0 is
        // refused.
        if (stale_if_error > 0.0 && cache_ttl <= 0.0)
            refuse("stale_if_error needs cache_ttl > 0: only cached answers can stand in for failures");
        if (!(negative_ttl >= 0.0) || !std::isfinite(negative_ttl))
            refuse("negative_ttl must be zero (off) or a positive number of seconds");
        // The module that defines the type carries the state every engine shares.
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
        // The query is kept and any fragment is dropped: "/check?v=2#x" gives the target
        // "/check?v=2".
        if (!query.empty()) target += "?" + query;
        // Target and host are checked together. Since ascii_text yields UTF-8, any non-ASCII
        // character shows up as bytes of 0x80 or more and is refused along with spaces, control
        // bytes and DEL.
        for (unsigned char ch : target + host)
            if (ch <= ' ' || ch >= 0x7f) {
                PyErr_Format(PyExc_ValueError, "introspect_url must be written in visible ASCII: %R", url);
                raise_current();
            }
        // An IPv6 hostname comes back without brackets, so they are put back. "::1" with port 8443
        // gives the Host header "[::1]:8443".
        std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (explicit_port.get() != Py_None)
            host_header += ":" + ascii_text(ref::steal(PyObject_Str(explicit_port.get())).get());

        ref self = make_object<engine>(reinterpret_cast<PyObject*>(type));
        engine& e = engine_of(self.get());
        e.st = st;
        e.module = std::move(module);
        e.url = ref::borrow(url);
        e.host = ref::borrow(hostname.get());
        // Without an explicit port, 443 or 80 is dialled, and the Host header carries no port.
        e.port = explicit_port.get() != Py_None ? ref::borrow(explicit_port.get()) : integer(https ? 443 : 80);
        e.timeout = timeout;
        e.cache_ttl = cache_ttl;
        if (cache_key != Py_None) e.cache_key = ref::borrow(cache_key);
        // The fresh cache and the stale cache each get the same count and byte limits.
        e.cache.set_limits(static_cast<std::size_t>(cache_size), static_cast<std::size_t>(cache_bytes));
        e.stale.set_limits(static_cast<std::size_t>(cache_size), static_cast<std::size_t>(cache_bytes));
        e.negative_ttl = negative_ttl;
        e.stale_if_error = stale_if_error;
        // A threshold of 0 is accepted here and passed on to the breaker as is.
        e.breaker = resilience::breaker(static_cast<std::size_t>(breaker_threshold), breaker_cooldown);
        e.max_introspections = static_cast<std::size_t>(max_introspections);
        if (https) {
            if (ssl_context == Py_None) {
                // The first https engine that has no ssl_context builds the trust store, and the
                // module state keeps it for every later engine.
                if (!st->trust_store) st->trust_store = call(st->create_ssl_context.get());
                ssl_context = st->trust_store.get();
            }
            e.ssl_context = ref::borrow(ssl_context);
            // The hostname without brackets or port is what TLS checks the certificate against.
            e.server_hostname = ref::borrow(hostname.get());
        } else {
            e.ssl_context = none();
            e.server_hostname = none();
        }
        // The request is split around the token: head ends with "Bearer " and tail starts with the
        // CRLF that ends that header. Each exchange then only places its token between the two.
        e.request_head = "POST " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\nAuthorization: Bearer ";
        // The empty body and identity encoding mean each answer arrives as plain bytes, which
        // answer_limit can bound.
        e.request_tail = "\r\nX-Client-Id: " + id_value + "\r\nX-Client-Secret: " + secret_value +
                         "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n";

        // A proxy configured for this URL (HTTP(S)_PROXY / ALL_PROXY, not
        // bypassed by NO_PROXY) sends every introspection through httpx.
        ref proxies = call(st->getproxies.get());
        // The entry for the URL's scheme is looked up first, and "all" is used only when that
        // entry is missing or empty.
        ref proxy = mapping_get(proxies.get(), https ? st->n.https.get() : st->n.http.get(), st->n.get.get());
        if (!truthy(proxy.get())) proxy = mapping_get(proxies.get(), st->n.all.get(), st->n.get.get());
        if (truthy(proxy.get())) {
            ref host_and_port = ref::steal(PyUnicode_FromString(host_header.c_str()));
            // The bypass check is given host_header, port included, together with the same proxy
            // mapping.
            e.proxied = !truthy(call(st->proxy_bypass.get(), host_and_port.get(), proxies.get()).get());
        }
        // The fallback is built whether or not the engine is proxied.
        e.fallback = build_fallback(e, client_id, client_secret);
        if (e.proxied) {
            // Logged once, at construction, with the host as the argument of %s.
            ref message = text("introspection requests to %s go through the proxy configured in the environment");
            ref where = ref::steal(PyUnicode_FromString(host_header.c_str()));
            // The fields every record of the kit carries (see the middleware's log).
            ref extra = ref::steal(Py_BuildValue("{s:s,s:O,s:O,s:O,s:O}", "halvo_event", "proxied", "reason", Py_None,
                                                 "path", Py_None, "status", Py_None, "duration_ms", Py_None));
            ref extra_name = ref::steal(Py_BuildValue("(s)", "extra"));
            call_method_kw(st->logger.get(), st->n.info.get(), {message.get(), where.get()}, extra_name.get(),
                           {extra.get()});
        }
        // The caller becomes the owner of the new engine's only reference.
        return self.release();
    });
}

}  // namespace halvo::introspect
