// halvo_auth_sdk._introspect: the introspection engine.
//
// Every request that carries a token costs one exchange with the central
// service, so this client is what decides how much a guarded service can
// serve. It is a keep-alive HTTP/1.1 client written on the running event
// loop's own transports: the protocol object below is native, requests are
// prebuilt bytes, answers are parsed by llhttp, and nothing on the way runs
// Python bytecode except the loop itself.
//
// Shape of one introspection:
//   Engine.introspect(token)
//     -> the pool of the running loop (one per engine and loop, opened lazily)
//     -> the flight of that token (single-flight: joiners get their own future)
//     -> a slot (at most max_introspections exchanges per pool) or the queue
//     -> an idle keep-alive connection, or a new one
//     -> the answer parsed, JSON decoded, every waiter's future resolved
// The flight's deadline covers all of it: waiting for a slot, connecting,
// writing and reading.
//
// Where the loop is not asyncio's (trio through anyio), or the environment
// sends this URL through a proxy, a pooled httpx client does the exchange
// instead (halvo_auth_sdk._introspect_fallback).
#include "gc_object.hpp"

#include <llhttp.h>
#include <structmember.h>

#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

extern PyModuleDef introspect_module;

namespace {

using namespace halvo;

// An answer (or a head) larger than this is a failed exchange: the central
// service answers with a small JSON object, and a peer that sends more must
// not make the service buffer it.
constexpr std::size_t answer_limit = 64 * 1024;

// ---------------------------------------------------------------------------
// Module state: every Python object the module needs, built in exec.

#define HALVO_INTROSPECT_NAMES(X)                                                                    \
    X(create_future) X(set_result) X(set_exception) X(done) X(time) X(call_at) X(cancel)             \
    X(create_connection) X(create_task) X(add_done_callback) X(write) X(close) X(abort)              \
    X(cancelled) X(exception) X(is_closed) X(digest) X(ssl) X(server_hostname) X(firstiter)          \
    X(info) X(introspect) X(answered) X(aclose) X(hostname) X(port) X(scheme) X(path) X(query)       \
    X(get) X(active) X(exp) X(all) X(http) X(https)

struct interned_names {
#define HALVO_DECLARE(n) PyObject* n = nullptr;
    HALVO_INTROSPECT_NAMES(HALVO_DECLARE)
#undef HALVO_DECLARE
#define HALVO_TIE(n) std::tie(n),
    auto fields() { return std::tuple_cat(HALVO_INTROSPECT_NAMES(HALVO_TIE) std::tuple<>()); }
#undef HALVO_TIE
};

#define HALVO_INTROSPECT_OBJECTS(X)                                                                  \
    X(engine_type) X(pool_type) X(connection_type) X(flight_type) X(introspection_error)            \
    X(get_running_loop) X(current_async_library) X(json_loads) X(sha256) X(logger) X(urlsplit)      \
    X(getproxies) X(proxy_bypass) X(fallback_class) X(create_ssl_context) X(get_asyncgen_hooks)     \
    X(trust_store)

struct module_state {
    state_header header;
#define HALVO_DECLARE(n) PyObject* n = nullptr;
    HALVO_INTROSPECT_OBJECTS(HALVO_DECLARE)
#undef HALVO_DECLARE
    interned_names n;

#define HALVO_TIE(n) n,
    auto fields() { return std::tie(HALVO_INTROSPECT_OBJECTS(HALVO_TIE) n); }
#undef HALVO_TIE
    // The interned names are among the fields: m_clear drops them too.
    auto names() { return std::tie(); }
    void build(PyObject* module);
};

static_assert(std::is_standard_layout_v<module_state> && offsetof(module_state, header) == 0);

module_state* state_of(PyObject* module) { return static_cast<module_state*>(PyModule_GetState(module)); }

// ---------------------------------------------------------------------------
// Native objects with C++ members (gc_object): each type lists its
// Python-holding fields once, in `fields()`.

template <class T>
T& data(PyObject* o)
{
    return gc_object<T>::of(o);
}

// A new object of `type`, its fields empty until the caller fills them.
template <class T>
ref make_object(PyObject* type)
{
    return gc_object<T>::create(reinterpret_cast<PyTypeObject*>(type), [](T&) {});
}

// ---------------------------------------------------------------------------
// Small helpers.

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

ref new_error(module_state* st, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ref message = ref::steal_or_null(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (!message) raise_current();
    return call(st->introspection_error, message.get());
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

// The cache and the flights are keyed by the token's SHA-256, so neither
// keeps a token.
std::string token_key(module_state* st, std::string_view token)
{
    ref bytes = ref::steal(PyBytes_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    ref hash = call(st->sha256, bytes.get());
    ref digest = call_method(hash.get(), st->n.digest);
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(digest.get(), &p, &n) < 0) raise_current();
    return std::string(p, static_cast<std::size_t>(n));
}

ref borrowed_weak_target(PyObject* weak)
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

bool weak_target_is(PyObject* weak, PyObject* object)
{
#if PY_VERSION_HEX >= 0x030D0000
    ref target = borrowed_weak_target(weak);
    return target.get() == object;
#else
    return PyWeakref_GetObject(weak) == object;
#endif
}

// ---------------------------------------------------------------------------
// The objects of the engine.

struct engine;
struct pool;
struct connection;
struct flight;

enum class connection_state : unsigned char { connecting, idle, busy, closed };
enum class flight_state : unsigned char { queued, running, done };

struct cache_entry {
    std::string key;
    ref answer;
    double expires;  // on the steady clock
    int visit(visitproc visit, void* arg) const { return answer.visit(visit, arg); }
};
int visit_field(const cache_entry& e, visitproc visit, void* arg) { return e.visit(visit, arg); }

struct statistics {
    unsigned long long introspections = 0;  // exchanges started on the native path
    unsigned long long connections_opened = 0;
    unsigned long long cache_hits = 0;
    unsigned long long joined = 0;  // introspect() calls served by a flight already in the air
    unsigned long long retries = 0;
    unsigned long long failures = 0;
    unsigned long long fallback_introspections = 0;
};

struct engine {
    module_state* st = nullptr;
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
    std::size_t cache_size = 10000;
    std::size_t max_introspections = 100;
    bool proxied = false;  // the environment sends this URL through a proxy
    std::vector<ref> pools;  // one per event loop
    std::list<cache_entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<cache_entry>::iterator> cache_index;
    statistics stats;

    auto fields() { return std::tie(module, url, host, port, ssl_context, server_hostname, fallback, pools, lru); }
    // The index points into the list: it goes first, so that it never
    // outlives the entries.
    void before_clear() { cache_index.clear(); }
    ~engine() { cache_index.clear(); }
};

struct pool {
    module_state* st = nullptr;
    ref engine_object;
    ref loop_weak;  // the loop this pool serves, weakly: a pool never keeps a loop alive
    std::vector<ref> connections;  // every connection not yet lost
    std::vector<ref> idle;         // keep-alive connections ready for an exchange
    std::unordered_map<std::string, ref> flights;
    std::deque<ref> queue;  // flights waiting for a slot, oldest first
    std::size_t active = 0;  // flights holding a slot
    // Every flight not yet done, oldest first. All flights of a pool have the
    // same time-out, so this is also the order of their deadlines, and one
    // timer (for the oldest) serves them all.
    std::list<PyObject*> by_deadline;  // borrowed: each is held by `flights`
    ref timer;
    bool pumping = false;    // pool_pump is running further up the stack
    bool closing = false;
    ref closed;  // future resolved once every connection is lost, while closing
    PyObject* weakreflist = nullptr;  // the loop refers to its pool weakly

    auto fields() { return std::tie(engine_object, loop_weak, connections, idle, flights, queue, closed, timer); }
    void before_clear() { by_deadline.clear(); }
    engine& owner() { return data<engine>(engine_object.get()); }
};

struct connection {
    module_state* st = nullptr;
    ref pool_object;
    ref transport;
    ref flight_object;  // the exchange in progress
    ref connect_task;
    connection_state state = connection_state::connecting;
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
    module_state* st = nullptr;
    ref pool_object;
    std::string key;
    ref request;  // the request bytes (carry the token only while the flight lives)
    std::vector<ref> waiters;
    ref connection_object;
    flight_state state = flight_state::queued;
    bool retried = false;
    double deadline = 0.0;  // on the loop's clock
    bool timed = false;     // in its pool's by_deadline list, at `place`
    std::list<PyObject*>::iterator place;

    auto fields() { return std::tie(pool_object, request, waiters, connection_object); }
};

pool& pool_of(PyObject* o) { return data<pool>(o); }
connection& connection_of(PyObject* o) { return data<connection>(o); }
flight& flight_of(PyObject* o) { return data<flight>(o); }

ref loop_of(pool& p) { return borrowed_weak_target(p.loop_weak.get()); }

void remove_from(std::vector<ref>& items, PyObject* o)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].get() == o) {
            ref dropped = std::move(items[i]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// ---------------------------------------------------------------------------
// The cache: active answers only, least recently used evicted first.

void cache_forget(engine& e, std::unordered_map<std::string, std::list<cache_entry>::iterator>::iterator at)
{
    auto entry = at->second;
    e.cache_index.erase(at);
    ref dropped = std::move(entry->answer);
    e.lru.erase(entry);
}

PyObject* cache_lookup(engine& e, const std::string& key)
{
    auto at = e.cache_index.find(key);
    if (at == e.cache_index.end()) return nullptr;
    if (at->second->expires <= steady_now()) {
        cache_forget(e, at);
        return nullptr;
    }
    e.lru.splice(e.lru.begin(), e.lru, at->second);
    ++e.stats.cache_hits;
    return at->second->answer.get();
}

// Keeps `answer` when it is a JSON object whose "active" is exactly true, for
// cache_ttl seconds and never past its numeric "exp".
void cache_store(engine& e, const std::string& key, PyObject* answer)
{
    if (e.cache_ttl <= 0.0 || e.cache_size == 0 || !PyDict_CheckExact(answer)) return;
    PyObject* active = PyDict_GetItemWithError(answer, e.st->n.active);
    if (!active && PyErr_Occurred()) raise_current();
    if (active != Py_True) return;
    double lifetime = e.cache_ttl;
    PyObject* exp = PyDict_GetItemWithError(answer, e.st->n.exp);
    if (!exp && PyErr_Occurred()) raise_current();
    if (exp && (PyLong_CheckExact(exp) || PyFloat_CheckExact(exp))) {
        double expires_at = PyFloat_CheckExact(exp) ? PyFloat_AS_DOUBLE(exp) : PyLong_AsDouble(exp);
        if (expires_at == -1.0 && PyErr_Occurred()) {
            // An integer beyond any date: the time-to-live alone bounds it.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_current();
            PyErr_Clear();
            expires_at = HUGE_VAL;
        }
        double remaining = expires_at - wall_now();
        if (!(remaining > 0.0)) return;  // expired, or not a number
        if (remaining < lifetime) lifetime = remaining;
    }
    auto at = e.cache_index.find(key);
    if (at != e.cache_index.end()) cache_forget(e, at);
    e.lru.push_front(cache_entry{key, ref::borrow(answer), steady_now() + lifetime});
    e.cache_index.emplace(key, e.lru.begin());
    while (e.lru.size() > e.cache_size) cache_forget(e, e.cache_index.find(e.lru.back().key));
}

// ---------------------------------------------------------------------------
// Flights: one exchange per token in the air, any number of waiters.

void pool_pump(PyObject* pool_object);
void connection_begin(PyObject* conn, PyObject* flight_object, bool reused);
void connection_open(PyObject* pool_object, PyObject* flight_object);
void connection_discard(PyObject* conn);

bool has_live_waiter(flight& f)
{
    for (ref& w : f.waiters)
        if (!truthy(call_method(w.get(), f.st->n.done).get())) return true;
    return false;
}

void untime(pool& p, flight& f)
{
    if (!f.timed) return;
    p.by_deadline.erase(f.place);
    f.timed = false;
}

// Sets the pool's one timer for the oldest flight's deadline, unless it is set.
void arm_deadline_timer(PyObject* pool_object, PyObject* loop)
{
    pool& p = pool_of(pool_object);
    if (p.timer || p.by_deadline.empty()) return;
    ref when = py_float(flight_of(p.by_deadline.front()).deadline);
    p.timer = call_method(loop, p.st->n.call_at, when.get(), pool_object);
}

// Ends a flight with an answer or with an error (exactly one is set), hands
// it to every waiter still waiting and frees its slot.
void flight_finish(PyObject* flight_object, PyObject* answer, PyObject* error)
{
    ref keep = ref::borrow(flight_object);
    flight& f = flight_of(flight_object);
    if (f.state == flight_state::done) return;
    bool held_slot = f.state == flight_state::running;
    f.state = flight_state::done;
    ref pool_object = std::move(f.pool_object);
    pool& p = pool_of(pool_object.get());
    engine& e = p.owner();

    untime(p, f);
    f.request.reset();
    auto at = p.flights.find(f.key);
    if (at != p.flights.end() && at->second.get() == flight_object) {
        ref dropped = std::move(at->second);
        p.flights.erase(at);
    }
    if (held_slot) --p.active;

    // An exchange cut short (deadline, shut-down) leaves its connection in an
    // unknown state: it is never reused.
    if (ref conn = std::move(f.connection_object)) {
        connection& c = connection_of(conn.get());
        if (c.flight_object.get() == flight_object) {
            c.flight_object.reset();
            connection_discard(conn.get());
        }
    }

    if (answer) {
        cache_store(e, f.key, answer);
    } else {
        ++e.stats.failures;
    }
    std::vector<ref> waiters = std::move(f.waiters);
    f.waiters.clear();
    for (ref& w : waiters) {
        // A waiter that was cancelled has left; the others still get the answer.
        if (truthy(call_method(w.get(), f.st->n.done).get())) continue;
        if (answer) {
            call_method(w.get(), f.st->n.set_result, answer);
        } else {
            // One exception object per waiter: each raise adds its own traceback.
            ref message = ref::steal(PyObject_Str(error));
            ref own = call(f.st->introspection_error, message.get());
            PyException_SetCause(own.get(), PyException_GetCause(error));  // a new reference, stolen
            call_method(w.get(), f.st->n.set_exception, own.get());
        }
    }
    pool_pump(pool_object.get());
}

void flight_fail(PyObject* flight_object, ref error) { flight_finish(flight_object, nullptr, error.get()); }

void flight_begin_exchange(PyObject* pool_object, PyObject* flight_object);

// Takes a slot for the flight and starts its exchange; a failure to start
// (the loop refused the connection attempt) fails the flight, not the caller.
void flight_start(PyObject* pool_object, PyObject* flight_object)
{
    try {
        flight_begin_exchange(pool_object, flight_object);
    } catch (const python_error&) {
        saved_error cause;
        cause.fetch();
        flight& f = flight_of(flight_object);
        ref error = new_error(f.st, "the introspection could not start: %S", cause.value());
        PyException_SetCause(error.get(), ref::borrow(cause.value()).release());
        flight_fail(flight_object, std::move(error));
    }
}

void flight_begin_exchange(PyObject* pool_object, PyObject* flight_object)
{
    pool& p = pool_of(pool_object);
    flight& f = flight_of(flight_object);
    f.state = flight_state::running;
    ++p.active;
    ++p.owner().stats.introspections;
    while (!p.idle.empty()) {
        ref conn = std::move(p.idle.back());
        p.idle.pop_back();
        if (connection_of(conn.get()).state == connection_state::idle) {
            connection_begin(conn.get(), flight_object, true);
            return;
        }
    }
    connection_open(pool_object, flight_object);
}

// A slot that frees at a flight's deadline comes too late for it.
bool flight_expired(PyObject* pool_object, flight& f)
{
    ref loop = loop_of(pool_of(pool_object));
    if (!loop) return true;
    ref now = call_method(loop.get(), f.st->n.time);
    double t = PyFloat_AsDouble(now.get());
    if (t == -1.0 && PyErr_Occurred()) raise_current();
    return t >= f.deadline;
}

// Starts queued flights while slots are free; flights whose waiters have all
// left are dropped without an exchange.
void pool_pump(PyObject* pool_object)
{
    pool& p = pool_of(pool_object);
    engine& e = p.owner();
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
        if (flight_expired(pool_object, f)) {
            ref timeout = py_float(e.timeout);
            flight_fail(next.get(), new_error(f.st, "no introspection slot became free within the deadline of %S s",
                                              timeout.get()));
            continue;
        }
        if (!has_live_waiter(f)) {
            f.state = flight_state::done;
            untime(p, f);
            f.request.reset();
            auto at = p.flights.find(f.key);
            if (at != p.flights.end() && at->second.get() == next.get()) p.flights.erase(at);
            f.pool_object.reset();
            continue;
        }
        flight_start(pool_object, next.get());
    }
}

// The deadline of the whole exchange: the loop calls the pool at the oldest
// flight's deadline; every flight due by then fails, and the timer is set
// again for the next one.
PyObject* pool_deadlines(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        (void)args;
        (void)kwargs;
        ref keep = ref::borrow(self);
        pool& p = pool_of(self);
        p.timer.reset();
        ref loop = loop_of(p);
        if (!loop) Py_RETURN_NONE;
        ref now_object = call_method(loop.get(), p.st->n.time);
        double now = PyFloat_AsDouble(now_object.get());
        if (now == -1.0 && PyErr_Occurred()) raise_current();
        // The loop runs a timer up to its clock's resolution early.
        constexpr double early = 1e-3;
        ref timeout = py_float(p.owner().timeout);
        while (!p.by_deadline.empty()) {
            ref due = ref::borrow(p.by_deadline.front());
            flight& f = flight_of(due.get());
            if (f.deadline > now + early) break;
            if (f.state == flight_state::queued) {
                flight_fail(due.get(), new_error(p.st, "no introspection slot became free within the deadline of %S s",
                                                 timeout.get()));
            } else {
                flight_fail(due.get(), new_error(p.st, "the central service did not answer within the deadline of %S s",
                                                 timeout.get()));
            }
            if (f.timed) untime(p, f);  // failed already: never look at it again
        }
        arm_deadline_timer(self, loop.get());
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------------------
// The connection: an asyncio protocol feeding llhttp.

int on_status(llhttp_t* parser, const char*, std::size_t length);
int on_header_bytes(llhttp_t* parser, const char*, std::size_t length);
int on_headers_complete(llhttp_t* parser);
int on_body(llhttp_t* parser, const char* at, std::size_t length);
int on_message_complete(llhttp_t* parser);

// Plain function pointers, no interpreter state.
const llhttp_settings_t parser_settings = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_status = on_status;
    s.on_header_field = on_header_bytes;
    s.on_header_value = on_header_bytes;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

connection& parsing(llhttp_t* parser) { return *static_cast<connection*>(parser->data); }

int stop_parser(connection& c, const char* why)
{
    c.failure = why;
    return HPE_USER;
}

int on_status(llhttp_t* parser, const char*, std::size_t length)
{
    connection& c = parsing(parser);
    c.head_bytes += length;
    return c.head_bytes > answer_limit ? stop_parser(c, "the head of the central service's answer is larger than 64 KiB") : 0;
}

int on_header_bytes(llhttp_t* parser, const char*, std::size_t length)
{
    connection& c = parsing(parser);
    c.head_bytes += length;
    return c.head_bytes > answer_limit ? stop_parser(c, "the head of the central service's answer is larger than 64 KiB") : 0;
}

int on_headers_complete(llhttp_t* parser)
{
    connection& c = parsing(parser);
    c.status = llhttp_get_status_code(parser);
    if (c.status == 101) {
        c.failure = "the central service switched protocols";
        return -1;
    }
    c.head_done = true;
    return 0;
}

int on_body(llhttp_t* parser, const char* at, std::size_t length)
{
    connection& c = parsing(parser);
    if (c.body.size() + length > answer_limit) return stop_parser(c, "the answer of the central service is larger than 64 KiB");
    c.body.append(at, length);
    return 0;
}

int on_message_complete(llhttp_t* parser)
{
    connection& c = parsing(parser);
    if (c.status >= 100 && c.status < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
        c.head_bytes = 0;
        c.head_done = false;
        c.body.clear();
        return 0;
    }
    c.message_done = true;
    c.keep_alive = llhttp_should_keep_alive(parser) != 0;
    return HPE_PAUSED;  // whatever follows is not an answer to our request
}

void connection_close_transport(connection& c, bool abort)
{
    if (!c.transport) return;
    ref transport = ref::borrow(c.transport.get());
    call_method(transport.get(), abort ? c.st->n.abort : c.st->n.close);
}

// Takes the connection out of service: aborted if connected, its connect
// cancelled if still connecting. connection_lost (or the connect task's end)
// removes it from the pool.
void connection_discard(PyObject* conn)
{
    ref keep = ref::borrow(conn);
    connection& c = connection_of(conn);
    if (c.state == connection_state::closed) return;
    if (c.pool_object) remove_from(pool_of(c.pool_object.get()).idle, conn);
    if (c.state == connection_state::connecting && c.connect_task) {
        c.state = connection_state::closed;
        call_method(c.connect_task.get(), c.st->n.cancel);
        return;
    }
    c.state = connection_state::closed;
    connection_close_transport(c, true);
}

void connection_begin(PyObject* conn, PyObject* flight_object, bool reused)
{
    connection& c = connection_of(conn);
    flight& f = flight_of(flight_object);
    c.state = connection_state::busy;
    c.flight_object = ref::borrow(flight_object);
    f.connection_object = ref::borrow(conn);
    c.reused = reused;
    c.received = c.message_done = c.head_done = c.keep_alive = false;
    c.status = 0;
    c.failure = nullptr;
    c.head_bytes = 0;
    c.body.clear();
    llhttp_init(&c.parser, HTTP_RESPONSE, &parser_settings);
    c.parser.data = &c;
    ref transport = ref::borrow(c.transport.get());
    ref request = ref::borrow(f.request.get());
    call_method(transport.get(), c.st->n.write, request.get());
}

// The connection ended before the answer was complete. A connection that
// served an exchange before and closed without a byte of this answer was most
// likely closed by the server while idle: introspection is safe to repeat, so
// the exchange runs once more on a fresh connection.
void connection_ended_early(PyObject* conn, PyObject* reason)
{
    connection& c = connection_of(conn);
    ref flight_object = std::move(c.flight_object);
    if (!flight_object) return;
    flight& f = flight_of(flight_object.get());
    f.connection_object.reset();
    if (f.state != flight_state::running) return;
    if (c.reused && !c.received && !f.retried && c.pool_object && !pool_of(c.pool_object.get()).closing) {
        f.retried = true;
        ++pool_of(c.pool_object.get()).owner().stats.retries;
        connection_open(c.pool_object.get(), flight_object.get());
        return;
    }
    if (reason && reason != Py_None) {
        flight_fail(flight_object.get(),
                    new_error(c.st, "the connection to the central service closed before the answer was complete: %S",
                              reason));
    } else {
        flight_fail(flight_object.get(),
                    new_error(c.st, "the connection to the central service closed before the answer was complete"));
    }
}

// A whole answer arrived: a redirect is a failed exchange (none is followed),
// anything else is decoded as JSON whatever its status.
void connection_answered(PyObject* conn, bool reusable)
{
    ref keep = ref::borrow(conn);
    connection& c = connection_of(conn);
    ref flight_object = std::move(c.flight_object);
    ref pool_object = ref::borrow(c.pool_object.get());
    if (flight_object) flight_of(flight_object.get()).connection_object.reset();

    if (reusable && c.keep_alive && pool_object && !pool_of(pool_object.get()).closing) {
        c.state = connection_state::idle;
        pool_of(pool_object.get()).idle.push_back(ref::borrow(conn));
    } else {
        c.state = connection_state::closed;
        connection_close_transport(c, false);
    }
    if (!flight_object || flight_of(flight_object.get()).state != flight_state::running) return;

    if (c.status >= 300 && c.status < 400) {
        flight_fail(flight_object.get(),
                    new_error(c.st, "the central service answered with a redirect (status %d), which is not followed",
                              c.status));
        return;
    }
    ref body = ref::steal(PyBytes_FromStringAndSize(c.body.data(), static_cast<Py_ssize_t>(c.body.size())));
    c.body.clear();
    PyObject* answer = PyObject_CallOneArg(c.st->json_loads, body.get());
    if (!answer) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_current();
        saved_error cause;
        cause.fetch();
        ref error = new_error(c.st, "the answer of the central service is not JSON");
        PyException_SetCause(error.get(), ref::borrow(cause.value()).release());
        flight_fail(flight_object.get(), std::move(error));
        return;
    }
    ref decoded = ref::steal(answer);
    flight_finish(flight_object.get(), decoded.get(), nullptr);
}

void connection_feed(PyObject* conn, const char* bytes, std::size_t size)
{
    connection& c = connection_of(conn);
    c.received = true;
    llhttp_errno_t err = llhttp_execute(&c.parser, bytes, size);
    if (err == HPE_OK) return;
    if (err == HPE_PAUSED && c.message_done) {
        const char* stop = llhttp_get_error_pos(&c.parser);
        bool nothing_after = stop == bytes + size;
        connection_answered(conn, nothing_after);
        return;
    }
    const char* own_reason = c.failure;
    const char* parser_reason = llhttp_get_error_reason(&c.parser);
    ref flight_object = std::move(c.flight_object);
    connection_discard(conn);
    if (!flight_object) return;
    flight_of(flight_object.get()).connection_object.reset();
    if (own_reason) {
        flight_fail(flight_object.get(), new_error(c.st, "%s", own_reason));
    } else {
        flight_fail(flight_object.get(), new_error(c.st, "the answer of the central service is not valid HTTP/1.1: %s",
                                                   parser_reason ? parser_reason : "parse error"));
    }
}

// --- protocol methods -------------------------------------------------------

PyObject* connection_made(PyObject* self, PyObject* transport)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        connection& c = connection_of(self);
        c.transport = ref::borrow(transport);
        bool closing = !c.pool_object || pool_of(c.pool_object.get()).closing;
        if (c.state != connection_state::connecting || closing) {
            c.state = connection_state::closed;
            connection_close_transport(c, true);
            Py_RETURN_NONE;
        }
        if (c.flight_object) {
            ref flight_object = ref::borrow(c.flight_object.get());
            connection_begin(self, flight_object.get(), false);
        } else {
            // Its exchange ended meanwhile (deadline): the connection is still useful.
            c.state = connection_state::idle;
            pool_of(c.pool_object.get()).idle.push_back(ref::borrow(self));
        }
        Py_RETURN_NONE;
    });
}

PyObject* connection_data_received(PyObject* self, PyObject* bytes)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        connection& c = connection_of(self);
        if (c.state != connection_state::busy || !c.flight_object) {
            // Bytes nobody asked for: the connection cannot be trusted again.
            connection_discard(self);
            Py_RETURN_NONE;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(bytes, &view, PyBUF_SIMPLE) < 0) raise_current();
        try {
            connection_feed(self, static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
        Py_RETURN_NONE;
    });
}

PyObject* connection_eof_received(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        if (c.pool_object) remove_from(pool_of(c.pool_object.get()).idle, self);
        if (c.state == connection_state::busy && c.flight_object && !c.message_done && c.head_done &&
            llhttp_message_needs_eof(&c.parser)) {
            // An answer delimited by the end of the connection.
            llhttp_errno_t err = llhttp_finish(&c.parser);
            if (err == HPE_OK || err == HPE_PAUSED) {
                c.message_done = true;
                c.keep_alive = false;
                connection_answered(self, false);
                Py_RETURN_FALSE;
            }
        }
        if (c.state == connection_state::busy) connection_ended_early(self, nullptr);
        c.state = connection_state::closed;
        Py_RETURN_FALSE;  // the transport closes itself
    });
}

PyObject* connection_lost(PyObject* self, PyObject* exc)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        bool was_busy = c.state == connection_state::busy;
        c.state = connection_state::closed;
        if (was_busy) connection_ended_early(self, exc);
        c.transport.reset();
        c.connect_task.reset();
        if (ref pool_object = std::move(c.pool_object)) {
            pool& p = pool_of(pool_object.get());
            remove_from(p.idle, self);
            remove_from(p.connections, self);
            if (p.closing && p.connections.empty() && p.closed &&
                !truthy(call_method(p.closed.get(), c.st->n.done).get()))
                call_method(p.closed.get(), c.st->n.set_result, Py_None);
        }
        Py_RETURN_NONE;
    });
}

PyObject* connection_pause_writing(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* connection_resume_writing(PyObject*, PyObject*) { Py_RETURN_NONE; }

// The protocol factory handed to create_connection gives this connection.
PyObject* connection_factory(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The end of create_connection's task: a failure to connect fails the
// flight; a success was already handled by connection_made.
PyObject* connection_connected(PyObject* self, PyObject* task)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        c.connect_task.reset();
        ref error;
        if (truthy(call_method(task, c.st->n.cancelled).get())) {
            error = new_error(c.st, "the connection to the central service was cancelled");
        } else {
            ref raised = call_method(task, c.st->n.exception);
            if (raised.get() == Py_None) Py_RETURN_NONE;  // connected
            error = new_error(c.st, "the central service could not be reached: %S", raised.get());
            PyException_SetCause(error.get(), raised.release());
        }
        c.state = connection_state::closed;
        if (ref pool_object = std::move(c.pool_object)) {
            pool& p = pool_of(pool_object.get());
            remove_from(p.connections, self);
            if (p.closing && p.connections.empty() && p.closed &&
                !truthy(call_method(p.closed.get(), c.st->n.done).get()))
                call_method(p.closed.get(), c.st->n.set_result, Py_None);
        }
        if (ref flight_object = std::move(c.flight_object)) {
            flight_of(flight_object.get()).connection_object.reset();
            flight_fail(flight_object.get(), std::move(error));
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef factory_def = {"connection_factory", connection_factory, METH_NOARGS, nullptr};
PyMethodDef connected_def = {"connection_connected", connection_connected, METH_O, nullptr};

void connection_open(PyObject* pool_object, PyObject* flight_object)
{
    pool& p = pool_of(pool_object);
    engine& e = p.owner();
    module_state* st = p.st;
    ref loop = loop_of(p);
    if (!loop) {
        flight_fail(flight_object, new_error(st, "the event loop of this introspection is gone"));
        return;
    }
    ref conn = make_object<connection>(st->connection_type);
    connection& c = connection_of(conn.get());
    c.st = st;

    ref factory = ref::steal(PyCFunction_New(&factory_def, conn.get()));
    ref coro;
    if (e.ssl_context.get() != Py_None) {
        ref kwnames = ref::steal(PyTuple_Pack(2, st->n.ssl, st->n.server_hostname));
        coro = call_method_kw(loop.get(), st->n.create_connection, {factory.get(), e.host.get(), e.port.get()},
                              kwnames.get(), {e.ssl_context.get(), e.server_hostname.get()});
    } else {
        coro = call_method(loop.get(), st->n.create_connection, factory.get(), e.host.get(), e.port.get());
    }
    c.connect_task = call_method(loop.get(), st->n.create_task, coro.get());
    c.pool_object = ref::borrow(pool_object);
    c.flight_object = ref::borrow(flight_object);
    flight_of(flight_object).connection_object = ref::borrow(conn.get());
    p.connections.push_back(ref::borrow(conn.get()));
    ++e.stats.connections_opened;
    ref on_done = ref::steal(PyCFunction_New(&connected_def, conn.get()));
    call_method(c.connect_task.get(), st->n.add_done_callback, on_done.get());
}

// ---------------------------------------------------------------------------
// Pools: one per engine and event loop.

// Closes everything of the pool now; the returned future (of the pool's loop)
// resolves once every connection is lost.
ref pool_shutdown(PyObject* pool_object, bool loop_usable)
{
    ref keep = ref::borrow(pool_object);
    pool& p = pool_of(pool_object);
    module_state* st = p.st;
    ref loop = loop_of(p);
    if (!p.closed && loop && loop_usable) p.closed = call_method(loop.get(), st->n.create_future);
    p.closing = true;

    std::vector<ref> flights;
    for (auto& item : p.flights) flights.push_back(ref::borrow(item.second.get()));
    for (ref& f : p.queue) flights.push_back(ref::borrow(f.get()));
    for (ref& f : flights)
        if (flight_of(f.get()).state != flight_state::done)
            flight_fail(f.get(), new_error(st, "the introspection engine was closed"));
    p.queue.clear();
    if (ref timer = std::move(p.timer)) call_method(timer.get(), st->n.cancel);

    std::vector<ref> connections;
    for (ref& c : p.connections) connections.push_back(ref::borrow(c.get()));
    p.idle.clear();
    if (loop_usable) {
        for (ref& c : connections) connection_discard(c.get());
    } else {
        // The loop is closed or gone: nothing of it can run any more.
        for (ref& c : connections) {
            connection& conn = connection_of(c.get());
            conn.state = connection_state::closed;
            conn.pool_object.reset();
        }
        p.connections.clear();
    }
    if (p.closed && p.connections.empty() && !truthy(call_method(p.closed.get(), st->n.done).get()))
        call_method(p.closed.get(), st->n.set_result, Py_None);
    if (p.closed) return ref::borrow(p.closed.get());
    return ref();
}

// Called by the loop's shut-down of asynchronous generators (asyncio.run,
// uvicorn): the pool is registered with the loop as one, so it closes with it.
PyObject* pool_aclose(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        pool& p = pool_of(self);
        ref engine_object = ref::borrow(p.engine_object.get());
        if (engine_object) remove_from(data<engine>(engine_object.get()).pools, self);
        ref done = pool_shutdown(self, true);
        if (done) return done.release();
        Py_RETURN_NONE;
    });
}

ref pool_for(PyObject* engine_object, PyObject* loop)
{
    engine& e = data<engine>(engine_object);
    for (ref& p : e.pools)
        if (weak_target_is(pool_of(p.get()).loop_weak.get(), loop)) return ref::borrow(p.get());

    // A new loop: forget the pools of loops that are gone or closed.
    std::vector<ref> kept;
    for (ref& p : e.pools) {
        ref other = loop_of(pool_of(p.get()));
        bool usable = other && !truthy(call_method(other.get(), e.st->n.is_closed).get());
        if (usable) {
            kept.push_back(ref::borrow(p.get()));
        } else {
            pool_shutdown(p.get(), false);
        }
    }
    e.pools = std::move(kept);

    ref made = make_object<pool>(e.st->pool_type);
    pool& p = pool_of(made.get());
    p.st = e.st;
    p.engine_object = ref::borrow(engine_object);
    p.loop_weak = ref::steal(PyWeakref_NewRef(loop, nullptr));
    e.pools.push_back(ref::borrow(made.get()));

    // Register with the loop's shut-down of asynchronous generators, so the
    // pool's connections close before the loop does.
    ref hooks = call(e.st->get_asyncgen_hooks);
    ref firstiter = getattr(hooks.get(), e.st->n.firstiter);
    if (firstiter.get() != Py_None) call(firstiter.get(), made.get());
    return made;
}

// ---------------------------------------------------------------------------
// Engine.

ref build_fallback(engine& e, PyObject* client_id, PyObject* client_secret)
{
    ref kwnames = ref::steal(Py_BuildValue("(sssss)", "timeout", "max_connections", "verify", "loads", "error"));
    ref timeout = py_float(e.timeout);
    ref max_connections = ref::steal(PyLong_FromSize_t(e.max_introspections));
    ref verify = e.ssl_context.get() != Py_None ? ref::borrow(e.ssl_context.get()) : ref::borrow(Py_True);
    return call_kw(e.st->fallback_class, {e.url.get(), client_id, client_secret}, kwnames.get(),
                   {timeout.get(), max_connections.get(), verify.get(), e.st->json_loads, e.st->introspection_error});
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

module_state* state_of_type(PyTypeObject* type)
{
    PyObject* module = PyType_GetModuleByDef(type, &introspect_module);
    if (!module) raise_current();
    return state_of(module);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* keywords[] = {"introspect_url", "client_id", "client_secret", "timeout", "cache_ttl",
                                         "cache_size", "max_introspections", "ssl_context", nullptr};
        PyObject *url, *client_id, *client_secret, *ssl_context = Py_None;
        double timeout = 3.0, cache_ttl = 0.0;
        Py_ssize_t cache_size = 10000, max_introspections = 100;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$ddnnO:Engine", const_cast<char**>(keywords), &url,
                                         &client_id, &client_secret, &timeout, &cache_ttl, &cache_size,
                                         &max_introspections, &ssl_context))
            raise_current();
        require_exact_str(url, "introspect_url");
        std::string id_value = header_value(client_id, "client_id");
        std::string secret_value = header_value(client_secret, "client_secret");
        if (!(timeout > 0.0) || !std::isfinite(timeout)) {
            PyErr_SetString(PyExc_ValueError, "timeout must be a positive number of seconds");
            raise_current();
        }
        if (!(cache_ttl >= 0.0) || !std::isfinite(cache_ttl)) {
            PyErr_SetString(PyExc_ValueError, "cache_ttl must be zero (no cache) or a positive number of seconds");
            raise_current();
        }
        if (cache_size < 0) {
            PyErr_SetString(PyExc_ValueError, "cache_size must not be negative");
            raise_current();
        }
        if (max_introspections < 1) {
            PyErr_SetString(PyExc_ValueError, "max_introspections must be at least 1");
            raise_current();
        }
        module_state* st = state_of_type(type);

        // The URL: http or https, a host, an optional port; the request
        // target is its path and query as written.
        ref parts = call(st->urlsplit, url);
        ref scheme = getattr(parts.get(), st->n.scheme);
        bool https = equal(scheme.get(), st->n.https);
        if (!https && !equal(scheme.get(), st->n.http)) {
            PyErr_Format(PyExc_ValueError, "introspect_url must be an http or https URL, not %R", url);
            raise_current();
        }
        ref hostname = getattr(parts.get(), st->n.hostname);
        ref explicit_port = getattr(parts.get(), st->n.port);  // ValueError for a bad port
        if (hostname.get() == Py_None || PyUnicode_GetLength(hostname.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "introspect_url has no host: %R", url);
            raise_current();
        }
        std::string host = ascii_text(hostname.get());
        std::string target = ascii_text(getattr(parts.get(), st->n.path).get());
        if (target.empty()) target = "/";
        std::string query = ascii_text(getattr(parts.get(), st->n.query).get());
        if (!query.empty()) target += "?" + query;
        for (unsigned char ch : target + host)
            if (ch <= ' ' || ch >= 0x7f) {
                PyErr_Format(PyExc_ValueError, "introspect_url must be written in visible ASCII: %R", url);
                raise_current();
            }
        std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (explicit_port.get() != Py_None) host_header += ":" + ascii_text(ref::steal(PyObject_Str(explicit_port.get())).get());

        ref self = make_object<engine>(reinterpret_cast<PyObject*>(type));
        engine& e = data<engine>(self.get());
        e.st = st;
        e.module = ref::borrow(PyType_GetModuleByDef(type, &introspect_module));
        e.url = ref::borrow(url);
        e.host = ref::borrow(hostname.get());
        e.port = explicit_port.get() != Py_None ? ref::borrow(explicit_port.get()) : integer(https ? 443 : 80);
        e.timeout = timeout;
        e.cache_ttl = cache_ttl;
        e.cache_size = static_cast<std::size_t>(cache_size);
        e.max_introspections = static_cast<std::size_t>(max_introspections);
        if (https) {
            if (ssl_context == Py_None) {
                // The one trust store of the process, as httpx builds it.
                if (!st->trust_store) st->trust_store = call(st->create_ssl_context).release();
                ssl_context = st->trust_store;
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
        ref proxies = call(st->getproxies);
        ref proxy = mapping_get(proxies.get(), https ? st->n.https : st->n.http, st->n.get);
        if (!truthy(proxy.get())) proxy = mapping_get(proxies.get(), st->n.all, st->n.get);
        if (truthy(proxy.get())) {
            ref host_and_port = ref::steal(PyUnicode_FromString(host_header.c_str()));
            e.proxied = !truthy(call(st->proxy_bypass, host_and_port.get(), proxies.get()).get());
        }
        e.fallback = build_fallback(e, client_id, client_secret);
        if (e.proxied) {
            ref message = text("introspection requests to %s go through the proxy configured in the environment");
            ref where = ref::steal(PyUnicode_FromString(host_header.c_str()));
            call_method(st->logger, st->n.info, message.get(), where.get());
        }
        return self.release();
    });
}

PyObject* resolved_future(module_state* st, PyObject* loop, PyObject* value)
{
    ref future = call_method(loop, st->n.create_future);
    call_method(future.get(), st->n.set_result, value);
    return future.release();
}

// introspect(token) -> awaitable of the parsed JSON answer.
PyObject* engine_introspect(PyObject* self, PyObject* token)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = data<engine>(self);
        module_state* st = e.st;
        std::string_view value = checked_token(token);
        // The cache is keyed by a digest so that it holds no token; a flight
        // only lives while its request (which carries the token) does, so
        // without a cache the token itself is its key.
        bool caching = e.cache_ttl > 0.0;
        std::string key = caching || e.proxied ? token_key(st, value) : std::string(value);
        ref loop = call(st->get_running_loop);

        if (loop.get() == Py_None || e.proxied) {
            // Not asyncio's loop (trio through anyio), or a proxy: httpx.
            if (!caching && !e.proxied) key = token_key(st, value);
            if (loop.get() == Py_None) call(st->current_async_library);  // no async library at all: its error
            ++e.stats.fallback_introspections;
            ref key_bytes = ref::steal(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
            if (PyObject* hit = e.cache_ttl > 0.0 ? cache_lookup(e, key) : nullptr) {
                ref answer = ref::borrow(hit);
                return call_method(e.fallback.get(), st->n.answered, answer.get()).release();
            }
            ref remember = ref::steal(PyObject_GetAttrString(self, "_remember"));
            return call_method(e.fallback.get(), st->n.introspect, token, key_bytes.get(), remember.get()).release();
        }

        if (e.cache_ttl > 0.0)
            if (PyObject* hit = cache_lookup(e, key)) return resolved_future(st, loop.get(), hit);

        ref pool_object = pool_for(self, loop.get());
        pool& p = pool_of(pool_object.get());
        ref waiter = call_method(loop.get(), st->n.create_future);
        auto in_air = p.flights.find(key);
        if (in_air != p.flights.end()) {
            ++e.stats.joined;
            flight_of(in_air->second.get()).waiters.push_back(ref::borrow(waiter.get()));
            return waiter.release();
        }

        ref flight_object = make_object<flight>(st->flight_type);
        flight& f = flight_of(flight_object.get());
        f.st = st;
        f.pool_object = ref::borrow(pool_object.get());
        f.key = key;
        std::size_t size = e.request_head.size() + value.size() + e.request_tail.size();
        f.request = ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        char* out = PyBytes_AS_STRING(f.request.get());
        std::memcpy(out, e.request_head.data(), e.request_head.size());
        std::memcpy(out + e.request_head.size(), value.data(), value.size());
        std::memcpy(out + e.request_head.size() + value.size(), e.request_tail.data(), e.request_tail.size());
        f.waiters.push_back(ref::borrow(waiter.get()));
        ref now = call_method(loop.get(), st->n.time);
        double when = PyFloat_AsDouble(now.get());
        if (when == -1.0 && PyErr_Occurred()) raise_current();
        f.deadline = when + e.timeout;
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
        engine& e = data<engine>(self);
        std::string_view value = checked_token(token);
        if (e.cache_ttl <= 0.0 || e.lru.empty()) Py_RETURN_NONE;
        PyObject* hit = cache_lookup(e, token_key(e.st, value));
        if (!hit) Py_RETURN_NONE;
        return Py_NewRef(hit);
    });
}

// The httpx path hands its answers back here, for the cache.
PyObject* engine_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs != 2 || !PyBytes_Check(args[0])) {
            PyErr_SetString(PyExc_TypeError, "_remember(key: bytes, answer)");
            raise_current();
        }
        engine& e = data<engine>(self);
        std::string key(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(args[0])));
        cache_store(e, key, args[1]);
        Py_RETURN_NONE;
    });
}

// aclose() -> awaitable: closes the pools of every loop this engine served
// and the httpx client; the engine opens new ones if used again.
PyObject* engine_aclose(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = data<engine>(self);
        module_state* st = e.st;
        ref loop = call(st->get_running_loop);
        std::vector<ref> pools = std::move(e.pools);
        e.pools.clear();
        ref pending = none();
        for (ref& p : pools) {
            ref other = loop_of(pool_of(p.get()));
            bool usable = other && !truthy(call_method(other.get(), st->n.is_closed).get());
            ref done = pool_shutdown(p.get(), usable);
            if (other && other.get() == loop.get() && done) pending = std::move(done);
        }
        return call_method(e.fallback.get(), st->n.aclose, pending.get()).release();
    });
}

PyObject* engine_stats(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        engine& e = data<engine>(self);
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
        put("cache_entries", e.lru.size());
        put("in_flight", in_flight);
        put("waiting", waiting);
        put("open_connections", open);
        put("idle_connections", idle);
        put("pools", e.pools.size());
        return d.release();
    });
}

PyObject* engine_get_proxied(PyObject* self, void*) { return PyBool_FromLong(data<engine>(self).proxied); }

// ---------------------------------------------------------------------------
// Types.

PyMethodDef engine_methods[] = {
    {"introspect", engine_introspect, METH_O,
     "introspect($self, token, /)\n--\n\nAwaitable of the parsed JSON answer of the central service; raises "
     "IntrospectionError for every failed exchange."},
    {"cached", engine_cached, METH_O, "cached($self, token, /)\n--\n\nA cached active answer still fresh, else None."},
    {"aclose", engine_aclose, METH_NOARGS, "aclose($self, /)\n--\n\nClose the connections of every event loop."},
    {"stats", engine_stats, METH_NOARGS, "stats($self, /)\n--\n\nCounters of this engine."},
    {"_remember", fastcall(engine_remember), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_getset[] = {
    {"proxied", engine_get_proxied, nullptr, "True when the environment sends introspections through a proxy.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef connection_methods[] = {
    {"connection_made", connection_made, METH_O, nullptr},
    {"data_received", connection_data_received, METH_O, nullptr},
    {"eof_received", connection_eof_received, METH_NOARGS, nullptr},
    {"connection_lost", connection_lost, METH_O, nullptr},
    {"pause_writing", connection_pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", connection_resume_writing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef pool_methods[] = {
    {"aclose", pool_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef pool_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(pool, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

void exec_introspect(PyObject* module)
{
    module_state* st = state_of(module);
#define HALVO_INTERN(name) st->n.name = intern(#name).release();
    HALVO_INTROSPECT_NAMES(HALVO_INTERN)
#undef HALVO_INTERN

    ref asyncio = import_module("asyncio");
    st->get_running_loop = getattr(asyncio.get(), intern("_get_running_loop").get()).release();
    st->current_async_library = getattr(import_module("sniffio").get(), text("current_async_library").get()).release();
    st->json_loads = getattr(import_module("json").get(), text("loads").get()).release();
    st->sha256 = getattr(import_module("hashlib").get(), text("sha256").get()).release();
    ref get_logger = getattr(import_module("logging").get(), text("getLogger").get());
    st->logger = call(get_logger.get(), text("halvo_auth_sdk").get()).release();
    st->urlsplit = getattr(import_module("urllib.parse").get(), text("urlsplit").get()).release();
    ref urllib_request = import_module("urllib.request");
    st->getproxies = getattr(urllib_request.get(), text("getproxies_environment").get()).release();
    st->proxy_bypass = getattr(urllib_request.get(), text("proxy_bypass_environment").get()).release();
    st->create_ssl_context = getattr(import_module("httpx").get(), text("create_ssl_context").get()).release();
    st->get_asyncgen_hooks = getattr(import_module("sys").get(), text("get_asyncgen_hooks").get()).release();
    st->fallback_class = getattr(import_module("halvo_auth_sdk._introspect_fallback").get(), text("Fallback").get()).release();

    st->introspection_error = PyErr_NewExceptionWithDoc(
        "halvo_auth_sdk._introspect.IntrospectionError",
        "An introspection exchange with the central service failed: unreachable, too slow, a redirect, an answer "
        "too large or not JSON, or no slot free before the deadline.",
        PyExc_Exception, nullptr);
    if (!st->introspection_error) raise_current();

    st->engine_type = new_gc_type<engine>(module, "halvo_auth_sdk._introspect.Engine", 0,
                                          {{Py_tp_new, reinterpret_cast<void*>(engine_new)},
                                           {Py_tp_methods, engine_methods},
                                           {Py_tp_getset, engine_getset},
                                           {Py_tp_doc, const_cast<char*>(
                                                           "Engine(introspect_url, client_id, client_secret, *, "
                                                           "timeout=3.0, cache_ttl=0.0, cache_size=10000, "
                                                           "max_introspections=100, ssl_context=None)\n--\n\nThe "
                                                           "keep-alive introspection client of one central service.")}},
                                          true)
                          .release();
    st->pool_type = new_gc_type<pool>(module, "halvo_auth_sdk._introspect._Pool", 0,
                                      {{Py_tp_call, reinterpret_cast<void*>(pool_deadlines)},
                                       {Py_tp_methods, pool_methods},
                                       {Py_tp_members, pool_members},
                                       {Py_tp_doc, const_cast<char*>("The connections of one engine on one event "
                                                                     "loop; called at the oldest flight's deadline.")}})
                        .release();
    st->connection_type =
        new_gc_type<connection>(module, "halvo_auth_sdk._introspect._Connection", 0,
                                {{Py_tp_methods, connection_methods},
                                 {Py_tp_doc, const_cast<char*>("One keep-alive connection to the central service (an "
                                                               "asyncio protocol).")}})
            .release();
    st->flight_type = new_gc_type<flight>(module, "halvo_auth_sdk._introspect._Flight", 0,
                                          {{Py_tp_doc, const_cast<char*>("One introspection in the air and its "
                                                                         "waiters.")}})
                          .release();

    bind(module, "IntrospectionError", st->introspection_error);
    bind(module, "Engine", st->engine_type);
    ref limit = ref::steal(PyLong_FromSize_t(answer_limit));
    bind(module, "ANSWER_LIMIT", limit.get());
}

void module_state::build(PyObject* module) { exec_introspect(module); }

// The module keeps everything in its state and nothing process-wide, so
// every interpreter of the process may import it.
PyModuleDef_Slot introspect_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_state_slots<module_state>::exec_without_frame)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef introspect_module = {
    PyModuleDef_HEAD_INIT,
    "halvo_auth_sdk._introspect",
    "The introspection engine: a native keep-alive HTTP/1.1 client of the central service.",
    static_cast<Py_ssize_t>(sizeof(module_state)),
    nullptr,
    introspect_slots,
    module_state_slots<module_state>::traverse,
    module_state_slots<module_state>::clear,
    module_state_slots<module_state>::free,
};

PyMODINIT_FUNC PyInit__introspect(void) { return PyModuleDef_Init(&introspect_module); }
