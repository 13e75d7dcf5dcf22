// The introspection engine's vocabulary, shared by its files: the module
// state, the data of its four native objects, and the functions one file
// calls in another.
//
//   Engine       engine.cpp       the request bytes, introspect(), one pool
//                                 per loop, the method table
//                options.cpp      Engine(...): its options, URL and proxy
//                cache.cpp        the cache's keys, lifetimes and methods
//                                 (the store is answer_cache.hpp)
//                stats.cpp        stats() and latency()
//   _Pool        pools.cpp        the connections, flights and slots of one
//                                 engine on one event loop
//   _Flight      flights.cpp      one exchange per token in the air, its
//                                 waiters, its deadline, its slot
//   _Connection  connection.cpp   one keep-alive connection: an asyncio
//                                 protocol feeding llhttp
// What a failed exchange says and does (its reason, the breaker, stale
// answers, the engine's state()) is resilience.cpp.
// The module itself (types, imports) is _introspect.cpp.
#pragma once

#include "answer_cache.hpp"
#include "gc_object.hpp"
#include "resilience.hpp"
#include "telemetry.hpp"

#include <llhttp.h>
#include <structmember.h>

#include <cmath>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace halvo::introspect {

// An answer (or a head) larger than this is a failed exchange: the central
// service answers with a small JSON object, and a peer that sends more must
// not make the service buffer it.
constexpr std::size_t answer_limit = 64 * 1024;

// A keep-alive connection serves at most this many exchanges, then closes.
// HTTP/1.1 answers carry nothing that ties them to their request: a central
// service (or a proxy before it) that once sends an answer too many leaves
// the connection one answer behind, and every later exchange on it reads the
// answer meant for the one before. The engine discards a connection on
// which bytes arrive outside an exchange, but a stray that arrives while the
// next exchange is already waiting cannot be told from its answer; this
// bound is what stops it. Opening a connection costs tens of microseconds on
// loopback, spread over this many exchanges.
constexpr unsigned exchanges_per_connection = 16;

// A connection carries a next exchange only once nothing is waiting to be
// read on it: bytes behind a complete answer are a stray answer (or the
// start of one), and the connection is discarded for them. Three habits make
// that likely:
// - an answered connection settles for this many turns of the event loop
//   before it is idle, so that whatever arrived behind the answer is
//   delivered first (asyncio runs a callback scheduled now before the reads
//   of the next turn, uvloop before the next poll; a TLS transport may hand
//   over a second piece of what it read in the same turn);
// - just before a request is written on a connection that served before,
//   its socket is peeked for bytes the kernel already holds
//   (connection_quiet);
// - the idle connection that has waited longest is taken first, and below
//   max_introspections connections an exchange that finds none idle opens a
//   new one rather than wait for a settling one. A caller that asks again as
//   soon as it has its answer thus alternates between two connections, and
//   each waits a whole exchange before its next one: time for a stray, or
//   for the answer a connection one behind still owes, to show.
constexpr int settling_turns = 2;

// The cache's default bound in bytes (the answers as received): 16 MiB.
constexpr std::size_t default_cache_bytes = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Module state: every Python object the module needs, built in exec.

#define INTROSPECT_NAMES(X)                                                                                  \
    X(create_future, "create_future") X(set_result, "set_result") X(set_exception, "set_exception")            \
    X(done, "done") X(time, "time") X(call_at, "call_at") X(call_soon, "call_soon") X(cancel, "cancel")       \
    X(create_connection, "create_connection") X(create_task, "create_task")                                   \
    X(add_done_callback, "add_done_callback") X(write, "write") X(close, "close") X(abort, "abort")            \
    X(cancelled, "cancelled") X(exception, "exception") X(is_closed, "is_closed") X(digest, "digest")          \
    X(firstiter, "firstiter") X(info, "info") X(introspect, "introspect") X(answered, "answered")              \
    X(aclose, "aclose") X(hostname, "hostname") X(port, "port") X(scheme, "scheme") X(path, "path")            \
    X(query, "query") X(username, "username") X(password, "password") X(get, "get") X(active, "active")       \
    X(exp, "exp") X(all, "all") X(http, "http") X(https, "https") X(remember, "_remember")                     \
    X(warning, "warning") X(decode, "decode") X(get_extra_info, "get_extra_info") X(socket, "socket")           \
    X(fileno, "fileno") X(sha256, "sha256")                                                                    \
    X(reason, "reason") X(status, "status") X(retry_after, "retry_after")                                      \
    X(unreachable, "unreachable") X(timeout, "timeout") X(closed, "closed") X(server_error, "server_error")     \
    X(credentials_refused, "credentials_refused") X(redirect, "redirect") X(malformed, "malformed")            \
    X(no_slot, "no_slot") X(circuit_open, "circuit_open") X(shutdown, "shutdown")
HALVO_NAMES(introspect_names, INTROSPECT_NAMES);

// What exec takes from other modules, by attribute name.
#define INTROSPECT_IMPORT_NAMES(X)                                                                           \
    X(get_running_loop, "_get_running_loop") X(current_async_library, "current_async_library")                \
    X(loads, "loads") X(detect_encoding, "detect_encoding") X(sha256, "sha256") X(digest, "digest")           \
    X(getLogger, "getLogger") X(logger_name, "halvo_auth_sdk") X(urlsplit, "urlsplit")                        \
    X(getproxies_environment, "getproxies_environment") X(proxy_bypass_environment, "proxy_bypass_environment") \
    X(create_ssl_context, "create_ssl_context") X(get_asyncgen_hooks, "get_asyncgen_hooks")                   \
    X(Fallback, "Fallback")
HALVO_NAMES(introspect_import_names, INTROSPECT_IMPORT_NAMES);

struct introspect_state {
    state_header header;
    ref engine_type, pool_type, connection_type, flight_type;
    ref introspection_error;
    // Taken at import.
    ref get_running_loop, current_async_library, json_loads, sha256, hmac_digest, logger, urlsplit, getproxies,
        proxy_bypass, fallback_class, create_ssl_context, get_asyncgen_hooks, detect_encoding;
    // The decoder of answers, shared with the httpx path: a function of the
    // module (answer.cpp).
    ref decode_answer;
    // The process's trust store for https, as httpx builds it: built by the
    // first https engine (it costs tens of milliseconds), then shared.
    ref trust_store;
    keywords<2> tls_keywords;       // ssl, server_hostname
    keywords<5> fallback_keywords;  // the httpx client's options
    introspect_names n;
    introspect_import_names imports;

    auto fields()
    {
        return std::tie(engine_type, pool_type, connection_type, flight_type, introspection_error, get_running_loop,
                        current_async_library, json_loads, sha256, hmac_digest, logger, urlsplit, getproxies,
                        proxy_bypass, fallback_class, create_ssl_context, get_asyncgen_hooks, detect_encoding,
                        decode_answer, trust_store, tls_keywords, fallback_keywords);
    }
    auto names() { return std::tie(n, imports); }
    void build(PyObject* module);
};

// ---------------------------------------------------------------------------
// The data of the engine's objects (gc_object<Data>): each lists the
// references it owns once, in fields().

enum class connection_state : unsigned char {
    connecting,
    settling,  // answered; reusable once the loop has delivered what followed the answer
    idle,
    busy,
    closed,
};
enum class flight_state : unsigned char { queued, running, done };

// Why an exchange failed, as IntrospectionError.reason says it. The first
// four say that the central service is not serving: they count towards the
// breaker. The next four are answers of a serving service that are no use.
enum class failure : unsigned char {
    unreachable,
    timeout,
    closed,
    server_error,
    credentials_refused,
    status,
    redirect,
    malformed,
    no_slot,
    circuit_open,
    shutdown,
};
inline bool service_not_serving(failure why) { return why <= failure::server_error; }
inline bool service_answered(failure why) { return why >= failure::credentials_refused && why <= failure::malformed; }

struct statistics {
    unsigned long long introspections = 0;  // exchanges started on the native path
    unsigned long long connections_opened = 0;
    unsigned long long cache_hits = 0;
    unsigned long long joined = 0;  // introspect() calls served by a flight already in the air
    unsigned long long retries = 0;
    unsigned long long failures = 0;
    unsigned long long fallback_introspections = 0;
    unsigned long long discarded = 0;  // connections taken out of service after an anomaly
    unsigned long long retired = 0;    // connections closed after exchanges_per_connection exchanges
    unsigned long long cache_misses = 0;  // introspect() calls the cache could not answer, with the cache on
    unsigned long long rejected = 0;       // failed at once: the breaker open, or its probe already out
    unsigned long long failed_fast = 0;    // queued requests left without time enough for an exchange
    unsigned long long stale_served = 0;   // expired answers served for failed exchanges (stale_if_error)
    unsigned long long negative_hits = 0;  // inactive answers served from the cache (negative_ttl)
};

// The last outcomes of exchanges, for state(); times on the wall clock.
struct outcomes {
    const char* last_failure = nullptr;  // its reason
    std::string last_failure_message;
    double last_failure_at = 0.0;
    double last_success_at = 0.0;
};

struct engine {
    introspect_state* st = nullptr;
    ref module;           // keeps the state alive as long as any engine
    ref url;              // as given, for the fallback client
    ref host;             // what create_connection dials
    ref port;
    ref ssl_context;      // None for http
    ref server_hostname;  // None for http
    ref fallback;         // the httpx path
    std::string request_head;  // the request up to the token
    std::string request_tail;  // the request after the token
    double timeout = 3.0;
    double cache_ttl = 0.0;
    double negative_ttl = 0.0;    // inactive answers are kept this long (0: not at all)
    double stale_if_error = 0.0;  // active answers are kept this long past their freshness, for failures
    std::size_t max_introspections = 100;
    bool proxied = false;  // the environment sends this URL through a proxy
    std::vector<ref> pools;  // one per event loop
    answer_cache<ref> cache;
    // Active answers past their freshness that may still stand in for a
    // failed exchange (stale_if_error), until their stale limit.
    answer_cache<ref> stale;
    // With a shared cache: the key under which tokens are digested
    // (HMAC-SHA256, the digests the other processes and Redis use), and the
    // longest an entry may live while revocations cannot be heard.
    ref cache_key;  // bytes, or empty for the plain SHA-256
    double lifetime_limit = HUGE_VAL;
    statistics stats;
    resilience::breaker breaker;
    resilience::exchange_estimate estimate;
    resilience::log_gate stale_log{60.0};
    outcomes last;
    exchange_telemetry telemetry;

    auto fields()
    {
        return std::tie(module, url, host, port, ssl_context, server_hostname, fallback, pools, cache, stale,
                        cache_key);
    }
    // Both kinds of cached answers (active, and inactive with negative_ttl)
    // are keyed by the token's digest.
    bool caching() const { return cache_ttl > 0.0 || negative_ttl > 0.0; }
};

struct pool {
    introspect_state* st = nullptr;
    ref engine_object;
    ref loop_weak;  // the loop this pool serves, weakly: a pool never keeps a loop alive
    std::vector<ref> connections;  // every connection not yet lost
    // Keep-alive connections between exchanges: idle ones, and settling ones
    // (answered, waiting for the loop's turns) not yet claimed.
    std::vector<ref> idle;
    std::unordered_map<std::string, ref> flights;
    std::deque<ref> queue;  // flights waiting for a slot, oldest first
    std::size_t active = 0;  // flights holding a slot
    // Every flight not yet done, oldest first. All flights of a pool have the
    // same time-out, so this is also the order of their deadlines, and one
    // timer (for the oldest) serves them all. Borrowed: each is held by
    // `flights` or `queue` for as long as it is listed here.
    std::list<PyObject*> by_deadline;
    ref timer;
    bool pumping = false;  // pool_pump is running further up the stack
    bool closing = false;
    ref closed;  // future resolved once every connection is lost, while closing
    PyObject* weakreflist = nullptr;  // the loop refers to its pool weakly

    auto fields() { return std::tie(engine_object, loop_weak, connections, idle, flights, queue, closed, timer); }
    void before_clear() { by_deadline.clear(); }
};

struct connection {
    introspect_state* st = nullptr;
    ref pool_object;
    ref transport;
    ref flight_object;  // the exchange in progress (or, while settling, the one that claimed it)
    ref connect_task;
    connection_state state = connection_state::connecting;
    unsigned exchanges = 0;       // exchanges begun on it
    int settling = 0;             // turns of the loop still to wait before it is idle
    int fd = -1;                  // the socket, to peek at between exchanges (-1: unknown)
    bool reused = false;          // the exchange runs on a connection that served one before
    bool received = false;        // a byte of the answer arrived
    bool message_done = false;
    bool head_done = false;
    bool keep_alive = false;
    int status = 0;
    const char* failure = nullptr;  // why the parser was stopped by us
    std::size_t head_bytes = 0;
    std::string body;
    llhttp_t parser{};

    auto fields() { return std::tie(pool_object, transport, flight_object, connect_task); }
};

struct flight {
    introspect_state* st = nullptr;
    ref pool_object;
    std::string key;
    ref request;  // the request bytes (carry the token only while the flight lives)
    std::vector<ref> waiters;
    ref connection_object;
    flight_state state = flight_state::queued;
    bool retried = false;
    bool probe = false;     // the one exchange the half-open breaker lets through
    double deadline = 0.0;  // on the loop's clock
    double started = 0.0;   // on the steady clock, when it took its slot
    bool timed = false;     // in its pool's by_deadline list, at `place`
    std::list<PyObject*>::iterator place;

    auto fields() { return std::tie(pool_object, request, waiters, connection_object); }
};

template <class T>
T& data(PyObject* o)
{
    return gc_object<T>::of(o);
}
inline engine& engine_of(PyObject* o) { return data<engine>(o); }
inline pool& pool_of(PyObject* o) { return data<pool>(o); }
inline connection& connection_of(PyObject* o) { return data<connection>(o); }
inline flight& flight_of(PyObject* o) { return data<flight>(o); }
inline engine& owner(pool& p) { return engine_of(p.engine_object.get()); }

// A new object of `type`, its fields empty until the caller fills them.
template <class T>
ref make_object(PyObject* type)
{
    return gc_object<T>::create(reinterpret_cast<PyTypeObject*>(type), [](T&) {});
}

// ---------------------------------------------------------------------------
// Small helpers (engine.cpp).

double steady_now();
double wall_now();
ref py_float(double v);
// A new IntrospectionError saying why (`reason`, `status` None, `retry_after`
// 1) with a printf-style message (PyUnicode_FromFormat).
ref new_error(introspect_state* st, failure why, const char* format, ...);
// A new IntrospectionError whose cause is `cause`.
ref new_error_caused_by(introspect_state* st, failure why, PyObject* cause, const char* message);
// The target of a weak reference, or an empty ref when it is gone.
ref weak_target(PyObject* weak);
// The loop's clock.
double loop_time(introspect_state* st, PyObject* loop);
void remove_from(std::vector<ref>& items, PyObject* o);
// A token as it goes into the request header (visible ASCII only), or
// ValueError.
std::string_view checked_token(PyObject* token);
// The UTF-8 text of a str.
std::string ascii_text(PyObject* value);

// ---------------------------------------------------------------------------
// Across files.

// flights.cpp
void flight_finish(PyObject* flight_object, PyObject* answer, std::size_t answer_bytes, PyObject* error);
void flight_fail(PyObject* flight_object, ref error);
// Ends a flight of a loop that is closed: its futures belong to that loop and
// are left alone (nothing of the loop can run any more); its slot is freed.
void flight_abandon(PyObject* flight_object);
void flight_start(PyObject* pool_object, PyObject* flight_object);
void pool_pump(PyObject* pool_object);
void arm_deadline_timer(PyObject* pool_object, PyObject* loop);
PyObject* pool_deadlines(PyObject* self, PyObject* args, PyObject* kwargs);

// answer.cpp
// The decoded answer of a body, or an IntrospectionError (or the decoder's
// own error) raised; the module function `_decode_answer` is the same.
ref decode_answer(introspect_state* st, PyObject* body);
extern PyMethodDef decode_answer_def;

// connection.cpp
void connection_begin(PyObject* conn, PyObject* flight_object, bool reused);
// The next exchange of a settling connection: its request is written once
// the connection has settled (or the exchange moves to a fresh connection).
void connection_claim(PyObject* conn, PyObject* flight_object);
// False when bytes (or the end) already wait to be read on an idle
// connection: it is then discarded, and must not carry an exchange.
bool connection_quiet(PyObject* conn);
void connection_open(PyObject* pool_object, PyObject* flight_object);
void connection_discard(PyObject* conn);
extern PyMethodDef connection_methods[];

// pools.cpp
ref loop_of(pool& p);
ref pool_for(PyObject* engine_object, PyObject* loop);
ref pool_shutdown(PyObject* pool_object, bool loop_usable);
PyObject* pool_aclose(PyObject* self, PyObject*);
void pool_connection_gone(PyObject* pool_object, PyObject* conn);
extern PyMethodDef pool_methods[];
extern PyMemberDef pool_members[];

// resilience.cpp
PyObject* reason_name(introspect_state* st, failure why);
// The reason an IntrospectionError carries.
failure failure_of(introspect_state* st, PyObject* error);
// Sets the HTTP status an IntrospectionError reports.
void set_status(introspect_state* st, PyObject* error, int status);
// The breaker, the estimate and state() learn how an exchange ended
// (`error` NULL: with an answer).
void learn(engine& e, flight& f, PyObject* error);
// What a request that needs an exchange may do now; counts the refusals.
resilience::breaker::admission admit(engine& e);
// The error of an introspection not sent because the breaker is open.
ref breaker_error(engine& e);
// An active answer kept for failures (a new reference, logged once a minute),
// else an empty ref.
ref stale_stand_in(engine& e, const std::string& key, PyObject* error);
// Hands `error` (a copy of it: each raise adds its own traceback) to a waiter.
void fail_waiter(introspect_state* st, PyObject* waiter, PyObject* error);
PyObject* engine_state(PyObject* self, PyObject*);

// cache.cpp
// The digest that keys a token's cache entry and its flight.
std::string token_key(engine& e, std::string_view token);
// A fresh cached answer of `key` (a new reference), or an empty ref.
ref cache_hit(engine& e, const std::string& key);
// The cache's side of an answer.
void cache_answer(engine& e, const std::string& key, PyObject* answer, std::size_t answer_bytes,
                  double lifetime_limit = HUGE_VAL);
PyObject* engine_cached(PyObject* self, PyObject* token);
PyObject* engine_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* engine_lifetime_of(PyObject* self, PyObject* answer);
PyObject* engine_key_of(PyObject* self, PyObject* token);
PyObject* engine_forget(PyObject* self, PyObject* keys);
PyObject* engine_limit_lifetime(PyObject* self, PyObject* seconds);

// stats.cpp
PyObject* engine_stats(PyObject* self, PyObject*);
PyObject* engine_latency(PyObject* self, PyObject*);

// options.cpp
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// engine.cpp
extern PyMethodDef engine_methods[];
extern PyGetSetDef engine_getset[];

}  // namespace halvo::introspect
