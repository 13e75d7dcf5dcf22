// One keep-alive connection to the central service: an asyncio protocol
// whose data_received feeds llhttp, and the end of each exchange on it.
#include "state.hpp"

#include <cerrno>
#include <climits>
#include <new>

#include <sys/socket.h>

namespace halvo::introspect {

namespace {

// --- the parser's callbacks ------------------------------------------------
// llhttp calls them from C: none may throw. A failure (an answer too large,
// no memory for it) stops the parser with a reason the exchange fails with.

int on_status(llhttp_t* parser, const char*, std::size_t length) noexcept;
int on_header_bytes(llhttp_t* parser, const char*, std::size_t length) noexcept;
int on_headers_complete(llhttp_t* parser) noexcept;
int on_body(llhttp_t* parser, const char* at, std::size_t length) noexcept;
int on_message_complete(llhttp_t* parser) noexcept;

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

connection& parsing(llhttp_t* parser) noexcept { return *static_cast<connection*>(parser->data); }

int stop_parser(connection& c, const char* why) noexcept
{
    c.failure = why;
    return HPE_USER;
}

int count_head_bytes(llhttp_t* parser, std::size_t length) noexcept
{
    connection& c = parsing(parser);
    c.head_bytes += length;
    if (c.head_bytes > answer_limit) return stop_parser(c, "the head of the central service's answer is larger than 64 KiB");
    return 0;
}

int on_status(llhttp_t* parser, const char*, std::size_t length) noexcept { return count_head_bytes(parser, length); }

int on_header_bytes(llhttp_t* parser, const char*, std::size_t length) noexcept
{
    return count_head_bytes(parser, length);
}

int on_headers_complete(llhttp_t* parser) noexcept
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

int on_body(llhttp_t* parser, const char* at, std::size_t length) noexcept
{
    connection& c = parsing(parser);
    if (c.body.size() + length > answer_limit) return stop_parser(c, "the answer of the central service is larger than 64 KiB");
    try {
        c.body.append(at, length);
    } catch (const std::bad_alloc&) {
        return stop_parser(c, "no memory for the answer of the central service");
    }
    return 0;
}

int on_message_complete(llhttp_t* parser) noexcept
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

// --- the exchange ----------------------------------------------------------

void close_transport(connection& c, bool abort)
{
    if (!c.transport) return;
    ref transport = ref::borrow(c.transport.get());
    call_method(transport.get(), abort ? c.st->n.abort.get() : c.st->n.close.get());
}

// The connection ended before the answer was complete. A connection that
// served an exchange before and closed without a byte of this answer was most
// likely closed by the server while idle: introspection is safe to repeat, so
// the exchange runs once more on a fresh connection.
void ended_early(PyObject* conn, PyObject* reason)
{
    connection& c = connection_of(conn);
    ref flight_object = std::move(c.flight_object);
    if (!flight_object) return;
    flight& f = flight_of(flight_object.get());
    f.connection_object.reset();
    if (f.state != flight_state::running) return;
    if (c.reused && !c.received && !f.retried && c.pool_object && !pool_of(c.pool_object.get()).closing) {
        f.retried = true;
        ++owner(pool_of(c.pool_object.get())).stats.retries;
        connection_open(c.pool_object.get(), flight_object.get());
        return;
    }
    if (reason && reason != Py_None) {
        flight_fail(flight_object.get(),
                    new_error(c.st, failure::closed,
                              "the connection to the central service closed before the answer was complete: %S",
                              reason));
    } else {
        flight_fail(flight_object.get(),
                    new_error(c.st, failure::closed,
                              "the connection to the central service closed before the answer was complete"));
    }
}

// The error of an answer whose status is not 2xx: a redirect is not
// followed; 401 and 403 say that the central service refuses this service's
// client credentials.
ref status_error(introspect_state* st, int status)
{
    ref error;
    if (status >= 300 && status < 400) {
        error = new_error(st, failure::redirect,
                          "the central service answered with a redirect (HTTP %d), which is not followed", status);
    } else if (status == 401 || status == 403) {
        error = new_error(st, failure::credentials_refused,
                          "the central service refused the client credentials (HTTP %d)", status);
    } else {
        error = new_error(st, status >= 500 ? failure::server_error : failure::status,
                          "the central service answered HTTP %d", status);
    }
    set_status(st, error.get(), status);
    return error;
}

// A settling connection that leaves service hands the exchange that claimed
// it to a fresh connection: nothing of that exchange was written yet.
void release_claim(PyObject* conn)
{
    connection& c = connection_of(conn);
    if (c.state != connection_state::settling || !c.flight_object) return;
    ref flight_object = std::move(c.flight_object);
    flight& f = flight_of(flight_object.get());
    f.connection_object.reset();
    if (f.state != flight_state::running) return;
    if (!c.pool_object || pool_of(c.pool_object.get()).closing) {
        flight_fail(flight_object.get(), new_error(c.st, failure::shutdown, "the introspection engine was closed"));
        return;
    }
    connection_open(c.pool_object.get(), flight_object.get());
}

// Takes the connection out of service after something it should not have
// done (bytes outside an exchange, an answer that failed): whatever it says
// next cannot be trusted to belong to the next exchange.
void discard_after_anomaly(PyObject* conn)
{
    ref keep = ref::borrow(conn);
    connection& c = connection_of(conn);
    if (c.state == connection_state::closed) return;
    if (c.pool_object) ++owner(pool_of(c.pool_object.get())).stats.discarded;
    release_claim(conn);
    connection_discard(conn);
}

PyObject* connection_settled(PyObject* self, PyObject*);
PyMethodDef settled_def = {"connection_settled", connection_settled, METH_NOARGS, nullptr};

// After a whole answer: the connection carries the next exchange once the
// loop has had its turns to deliver what already followed the answer (a
// stray answer then finds the connection outside an exchange, which discards
// it); after exchanges_per_connection exchanges it closes instead.
void after_answer(PyObject* conn, bool reusable)
{
    connection& c = connection_of(conn);
    pool* p = c.pool_object ? &pool_of(c.pool_object.get()) : nullptr;
    ref loop = p ? loop_of(*p) : ref();
    if (reusable && c.keep_alive && loop && !p->closing && c.exchanges < exchanges_per_connection) {
        c.state = connection_state::settling;
        c.settling = settling_turns;
        ref settled = ref::steal(PyCFunction_New(&settled_def, conn));
        call_method(loop.get(), c.st->n.call_soon.get(), settled.get());
        p->idle.push_back(ref::borrow(conn));
        return;
    }
    if (reusable && c.keep_alive && p && c.exchanges >= exchanges_per_connection) ++owner(*p).stats.retired;
    c.state = connection_state::closed;
    close_transport(c, false);
}

PyObject* connection_settled(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        if (c.state != connection_state::settling) Py_RETURN_NONE;  // discarded or lost meanwhile
        pool* p = c.pool_object ? &pool_of(c.pool_object.get()) : nullptr;
        ref loop = p ? loop_of(*p) : ref();
        if (!loop || p->closing) {
            release_claim(self);
            connection_discard(self);
            Py_RETURN_NONE;
        }
        if (--c.settling > 0) {
            ref again = ref::steal(PyCFunction_New(&settled_def, self));
            call_method(loop.get(), c.st->n.call_soon.get(), again.get());
            Py_RETURN_NONE;
        }
        if (c.flight_object) {
            if (!connection_quiet(self)) Py_RETURN_NONE;  // discarded; the claim went to a fresh connection
            ref flight_object = ref::borrow(c.flight_object.get());
            connection_begin(self, flight_object.get(), true);
        } else {
            c.state = connection_state::idle;  // in the pool's idle list already
        }
        Py_RETURN_NONE;
    });
}

// A whole answer arrived: only a 2xx answer is one, its body decoded as
// JSON; a redirect is not followed. A failed exchange never leaves its
// connection in service.
void answered(PyObject* conn, bool reusable)
{
    ref keep = ref::borrow(conn);
    connection& c = connection_of(conn);
    ref flight_object = std::move(c.flight_object);
    if (flight_object) flight_of(flight_object.get()).connection_object.reset();
    if (!flight_object || flight_of(flight_object.get()).state != flight_state::running) {
        after_answer(conn, reusable);
        return;
    }

    if (c.status < 200 || c.status >= 300) {
        discard_after_anomaly(conn);
        flight_fail(flight_object.get(), status_error(c.st, c.status));
        return;
    }
    std::string body = std::move(c.body);
    c.body.clear();
    ref decoded;
    try {
        ref bytes = ref::steal(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
        decoded = decode_answer(c.st, bytes.get());
    } catch (const python_error&) {
        // Any error of the decoder (not JSON, a repeated key, nesting deeper
        // than the interpreter recurses, no memory) fails this exchange.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        saved_error cause;
        cause.fetch();
        discard_after_anomaly(conn);
        ref error;
        if (cause.is(c.st->introspection_error.get())) {
            error = ref::borrow(cause.value());
        } else if (cause.is(PyExc_ValueError)) {
            error = new_error_caused_by(c.st, failure::malformed, cause.value(),
                                        "the answer of the central service is not JSON");
        } else {
            error = new_error_caused_by(c.st, failure::malformed, cause.value(),
                                        "the answer of the central service could not be read");
        }
        set_status(c.st, error.get(), c.status);
        flight_fail(flight_object.get(), std::move(error));
        return;
    }
    after_answer(conn, reusable);
    flight_finish(flight_object.get(), decoded.get(), body.size(), nullptr);
}

void feed(PyObject* conn, const char* bytes, std::size_t size)
{
    connection& c = connection_of(conn);
    c.received = true;
    llhttp_errno_t err = llhttp_execute(&c.parser, bytes, size);
    if (err == HPE_OK) return;
    if (err == HPE_PAUSED && c.message_done) {
        const char* stop = llhttp_get_error_pos(&c.parser);
        bool nothing_after = stop == bytes + size;
        answered(conn, nothing_after);
        return;
    }
    const char* own_reason = c.failure;
    const char* parser_reason = llhttp_get_error_reason(&c.parser);
    ref flight_object = std::move(c.flight_object);
    discard_after_anomaly(conn);
    if (!flight_object) return;
    flight_of(flight_object.get()).connection_object.reset();
    if (own_reason) {
        flight_fail(flight_object.get(), new_error(c.st, failure::malformed, "%s", own_reason));
    } else {
        flight_fail(flight_object.get(),
                    new_error(c.st, failure::malformed, "the answer of the central service is not valid HTTP/1.1: %s",
                              parser_reason ? parser_reason : "parse error"));
    }
}

// --- the protocol's methods ------------------------------------------------

// The file descriptor under a transport (TLS ones included), or -1 when it
// does not say: the connection is then only checked by settling.
int socket_of(introspect_state* st, PyObject* transport)
{
    try {
        ref sock = call_method(transport, st->n.get_extra_info.get(), st->n.socket.get());
        if (sock.get() == Py_None) return -1;
        ref number = call_method(sock.get(), st->n.fileno.get());
        long fd = PyLong_AsLong(number.get());
        if (fd == -1 && PyErr_Occurred()) raise_current();
        return fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    } catch (const python_error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return -1;
    }
}

PyObject* connection_made(PyObject* self, PyObject* transport)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        connection& c = connection_of(self);
        c.transport = ref::borrow(transport);
        c.fd = socket_of(c.st, transport);
        bool closing = !c.pool_object || pool_of(c.pool_object.get()).closing;
        if (c.state != connection_state::connecting || closing) {
            c.state = connection_state::closed;
            close_transport(c, true);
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
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        if (c.state != connection_state::busy || !c.flight_object) {
            // Bytes nobody asked for (a stray answer, on a settling or idle
            // connection): the connection cannot be trusted again.
            discard_after_anomaly(self);
            Py_RETURN_NONE;
        }
        ref flight_object = ref::borrow(c.flight_object.get());
        Py_buffer view;
        if (PyObject_GetBuffer(bytes, &view, PyBUF_SIMPLE) < 0) raise_current();
        try {
            feed(self, static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
        } catch (const python_error&) {
            PyBuffer_Release(&view);
            // Whatever went wrong while reading, the exchange fails now and
            // frees its slot; the loop is not told (it would report a fatal
            // error and the flight would wait for its deadline).
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            saved_error cause;
            cause.fetch();
            discard_after_anomaly(self);
            if (flight_of(flight_object.get()).state != flight_state::done) {
                flight_fail(flight_object.get(),
                            new_error_caused_by(c.st, failure::malformed, cause.value(),
                                                "the answer of the central service could not be read"));
            } else {
                cause.restore();
                PyErr_WriteUnraisable(self);
            }
            Py_RETURN_NONE;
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
        release_claim(self);
        if (c.state == connection_state::busy && c.flight_object && !c.message_done && c.head_done &&
            llhttp_message_needs_eof(&c.parser)) {
            // An answer delimited by the end of the connection.
            llhttp_errno_t err = llhttp_finish(&c.parser);
            if (err == HPE_OK || err == HPE_PAUSED) {
                c.message_done = true;
                c.keep_alive = false;
                answered(self, false);
                Py_RETURN_FALSE;
            }
        }
        if (c.state == connection_state::busy) ended_early(self, nullptr);
        c.state = connection_state::closed;
        Py_RETURN_FALSE;  // the transport closes itself
    });
}

PyObject* connection_lost(PyObject* self, PyObject* exc)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        ref keep = ref::borrow(self);
        connection& c = connection_of(self);
        release_claim(self);
        bool was_busy = c.state == connection_state::busy;
        c.state = connection_state::closed;
        if (was_busy) ended_early(self, exc);
        c.transport.reset();
        c.connect_task.reset();
        if (ref pool_object = std::move(c.pool_object)) pool_connection_gone(pool_object.get(), self);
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
        if (truthy(call_method(task, c.st->n.cancelled.get()).get())) {
            error = new_error(c.st, failure::unreachable, "the connection to the central service was cancelled");
        } else {
            ref raised = call_method(task, c.st->n.exception.get());
            if (raised.get() == Py_None) Py_RETURN_NONE;  // connected
            error = new_error(c.st, failure::unreachable, "the central service could not be reached: %S",
                              raised.get());
            PyException_SetCause(error.get(), raised.release());
        }
        c.state = connection_state::closed;
        if (ref pool_object = std::move(c.pool_object)) pool_connection_gone(pool_object.get(), self);
        if (ref flight_object = std::move(c.flight_object)) {
            flight_of(flight_object.get()).connection_object.reset();
            flight_fail(flight_object.get(), std::move(error));
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef factory_def = {"connection_factory", connection_factory, METH_NOARGS, nullptr};
PyMethodDef connected_def = {"connection_connected", connection_connected, METH_O, nullptr};

}  // namespace

PyMethodDef connection_methods[] = {
    {"connection_made", connection_made, METH_O, nullptr},
    {"data_received", connection_data_received, METH_O, nullptr},
    {"eof_received", connection_eof_received, METH_NOARGS, nullptr},
    {"connection_lost", connection_lost, METH_O, nullptr},
    {"pause_writing", connection_pause_writing, METH_NOARGS, nullptr},
    {"resume_writing", connection_resume_writing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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
        call_method(c.connect_task.get(), c.st->n.cancel.get());
        return;
    }
    c.state = connection_state::closed;
    close_transport(c, true);
}

void connection_begin(PyObject* conn, PyObject* flight_object, bool reused)
{
    connection& c = connection_of(conn);
    flight& f = flight_of(flight_object);
    c.state = connection_state::busy;
    c.flight_object = ref::borrow(flight_object);
    f.connection_object = ref::borrow(conn);
    c.reused = reused;
    ++c.exchanges;
    c.received = c.message_done = c.head_done = c.keep_alive = false;
    c.status = 0;
    c.failure = nullptr;
    c.head_bytes = 0;
    c.body.clear();
    llhttp_init(&c.parser, HTTP_RESPONSE, &parser_settings);
    c.parser.data = &c;
    ref transport = ref::borrow(c.transport.get());
    ref request = ref::borrow(f.request.get());
    call_method(transport.get(), c.st->n.write.get(), request.get());
}

bool connection_quiet(PyObject* conn)
{
    connection& c = connection_of(conn);
#ifdef MSG_DONTWAIT
    if (c.fd < 0) return true;
    char byte;
    ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n > 0) {
        discard_after_anomaly(conn);  // a stray answer, or the start of one
    } else {
        // Closed by the server (or broken) while idle: not an anomaly, but
        // of no use; connection_lost follows.
        release_claim(conn);
        connection_discard(conn);
    }
    return false;
#else
    (void)c;
    return true;
#endif
}

void connection_claim(PyObject* conn, PyObject* flight_object)
{
    connection& c = connection_of(conn);
    c.flight_object = ref::borrow(flight_object);
    flight_of(flight_object).connection_object = ref::borrow(conn);
}

void connection_open(PyObject* pool_object, PyObject* flight_object)
{
    pool& p = pool_of(pool_object);
    engine& e = owner(p);
    introspect_state* st = p.st;
    ref loop = loop_of(p);
    if (!loop) {
        flight_fail(flight_object, new_error(st, failure::shutdown, "the event loop of this introspection is gone"));
        return;
    }
    ref conn = make_object<connection>(st->connection_type.get());
    connection& c = connection_of(conn.get());
    c.st = st;

    ref factory = ref::steal(PyCFunction_New(&factory_def, conn.get()));
    ref coro;
    if (e.ssl_context.get() != Py_None) {
        coro = call_method_kw(loop.get(), st->n.create_connection.get(), {factory.get(), e.host.get(), e.port.get()},
                              st->tls_keywords, {e.ssl_context.get(), e.server_hostname.get()});
    } else {
        coro = call_method(loop.get(), st->n.create_connection.get(), factory.get(), e.host.get(), e.port.get());
    }
    c.connect_task = call_method(loop.get(), st->n.create_task.get(), coro.get());
    c.pool_object = ref::borrow(pool_object);
    c.flight_object = ref::borrow(flight_object);
    flight_of(flight_object).connection_object = ref::borrow(conn.get());
    p.connections.push_back(ref::borrow(conn.get()));
    ++e.stats.connections_opened;
    ref on_done = ref::steal(PyCFunction_New(&connected_def, conn.get()));
    call_method(c.connect_task.get(), st->n.add_done_callback.get(), on_done.get());
}

}  // namespace halvo::introspect
