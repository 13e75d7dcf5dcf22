// halvo_auth_sdk._introspect: the introspection engine.
//
// Every request that carries a token costs one exchange with the central
// service, so this client is what decides how much a guarded service can
// serve. It is a keep-alive HTTP/1.1 client written on the running event
// loop's own transports: the protocol object is native, requests are
// prebuilt bytes, answers are parsed by llhttp, and nothing on the way runs
// Python bytecode except the loop itself.
//
// Shape of one introspection:
//   Engine.introspect(token)                          introspect/engine.cpp
//     -> the cache of active answers                  introspect/answer_cache.hpp
//     -> the pool of the running loop (one per engine and loop, opened lazily)
//                                                     introspect/pools.cpp
//     -> the flight of that token (single-flight: joiners get their own future)
//     -> a slot (at most max_introspections exchanges per pool) or the queue
//                                                     introspect/flights.cpp
//     -> an idle keep-alive connection, or a new one
//     -> the answer parsed, JSON decoded, every waiter's future resolved
//                                                     introspect/connection.cpp
// The flight's deadline covers all of it: waiting for a slot, connecting,
// writing and reading.
//
// Where the loop is not asyncio's (trio through anyio), or the environment
// sends this URL through a proxy, a pooled httpx client does the exchange
// instead (halvo_auth_sdk._introspect_fallback).
//
// This file is the module: its state, built at exec.
#include "introspect/state.hpp"

namespace halvo::introspect {

void introspect_state::build(PyObject* module)
{
    n.build();
    tls_keywords = keywords<2>::make({"ssl", "server_hostname"});
    fallback_keywords = keywords<5>::make({"timeout", "max_connections", "verify", "loads", "error"});

    ref asyncio = import_module("asyncio");
    get_running_loop = getattr(asyncio.get(), intern("_get_running_loop").get());
    current_async_library = getattr(import_module("sniffio").get(), text("current_async_library").get());
    ref json = import_module("json");
    json_loads = getattr(json.get(), text("loads").get());
    detect_encoding = getattr(json.get(), text("detect_encoding").get());
    sha256 = getattr(import_module("hashlib").get(), text("sha256").get());
    hmac_digest = getattr(import_module("hmac").get(), text("digest").get());
    ref get_logger = getattr(import_module("logging").get(), text("getLogger").get());
    logger = call(get_logger.get(), text("halvo_auth_sdk").get());
    urlsplit = getattr(import_module("urllib.parse").get(), text("urlsplit").get());
    ref urllib_request = import_module("urllib.request");
    getproxies = getattr(urllib_request.get(), text("getproxies_environment").get());
    proxy_bypass = getattr(urllib_request.get(), text("proxy_bypass_environment").get());
    create_ssl_context = getattr(import_module("httpx").get(), text("create_ssl_context").get());
    get_asyncgen_hooks = getattr(import_module("sys").get(), text("get_asyncgen_hooks").get());
    fallback_class = getattr(import_module("halvo_auth_sdk._introspect_fallback").get(), text("Fallback").get());

    introspection_error = ref::steal(PyErr_NewExceptionWithDoc(
        "halvo_auth_sdk._introspect.IntrospectionError",
        "An introspection exchange with the central service failed: unreachable, too slow, an answer other than "
        "2xx, too large or not JSON, no slot free before the deadline, or not sent while the breaker is open. "
        "`reason`, `status` and `retry_after` say which.",
        PyExc_Exception, nullptr));

    engine_type = new_gc_type<engine>(module, "halvo_auth_sdk._introspect.Engine", 0,
                                      {{Py_tp_new, reinterpret_cast<void*>(engine_new)},
                                       {Py_tp_methods, engine_methods},
                                       {Py_tp_getset, engine_getset},
                                       {Py_tp_doc, const_cast<char*>(
                                                       "Engine(introspect_url, client_id, client_secret, *, "
                                                       "timeout=3.0, cache_ttl=0.0, cache_size=10000, "
                                                       "max_introspections=100, ssl_context=None, "
                                                       "cache_bytes=16777216, cache_key=None, "
                                                       "breaker_threshold=5, breaker_cooldown=5.0, "
                                                       "stale_if_error=0.0, negative_ttl=0.0)\n--\n\nThe "
                                                       "keep-alive introspection client of one central service.")}},
                                      true);
    pool_type = new_gc_type<pool>(module, "halvo_auth_sdk._introspect._Pool", 0,
                                  {{Py_tp_call, reinterpret_cast<void*>(pool_deadlines)},
                                   {Py_tp_methods, pool_methods},
                                   {Py_tp_members, pool_members},
                                   {Py_tp_doc, const_cast<char*>("The connections of one engine on one event "
                                                                 "loop; called at the oldest flight's deadline.")}});
    connection_type = new_gc_type<connection>(
        module, "halvo_auth_sdk._introspect._Connection", 0,
        {{Py_tp_methods, connection_methods},
         {Py_tp_doc, const_cast<char*>("One keep-alive connection to the central service (an asyncio protocol).")}});
    flight_type = new_gc_type<flight>(
        module, "halvo_auth_sdk._introspect._Flight", 0,
        {{Py_tp_doc, const_cast<char*>("One introspection in the air and its waiters.")}});

    ref module_name = ref::steal(PyModule_GetNameObject(module));
    decode_answer = ref::steal(PyCFunction_NewEx(&decode_answer_def, module, module_name.get()));

    bind(module, "IntrospectionError", introspection_error.get());
    bind(module, "Engine", engine_type.get());
    ref limit = ref::steal(PyLong_FromSize_t(answer_limit));
    bind(module, "ANSWER_LIMIT", limit.get());
    ref exchanges = ref::steal(PyLong_FromUnsignedLong(exchanges_per_connection));
    bind(module, "EXCHANGES_PER_CONNECTION", exchanges.get());
}

}  // namespace halvo::introspect

// The module keeps everything in its state and nothing process-wide, so
// every interpreter of the process may import it.
using halvo::introspect::introspect_state;
HALVO_MODULE_DEFINE(_introspect, introspect_state,
                    "The introspection engine: a native keep-alive HTTP/1.1 client of the central service.", nullptr,
                    every_interpreter)
