// The guard, for HTTP requests and websocket handshakes on guarded paths:
// everything that can be decided without waiting (the token, the
// cross-origin rules, the cache's answer) is decided when __call__ runs, so a
// request admitted from the cache or refused outright costs no coroutine of
// the guard's own; only an introspection waits.
#include "asgi.hpp"

namespace halvo::asgi {

namespace {

// What happens to a guarded request: the central service must be asked, the
// application is called, or the middleware answers (a response, or closing
// a websocket before it is accepted).
enum class verdict { introspect, admit, refuse };

// The outcome is the guard's name for what it decided (the spans say it).
struct decision {
    verdict next;
    reply refusal;
    const char* outcome = nullptr;
};

struct guard_call : record<guard_call> {
    ref self, scope, receive, send, token, data, path;
    ref span, trace_headers, failure;  // with tracing: the exchange's span and its context; the exchange's error
    bool websocket = false;
    bool wants_html = false;
    auto fields() { return std::tie(self, scope, receive, send, token, data, path, span, trace_headers, failure); }
};

decision refuse(asgi_state& st, guard_call& f, reply r)
{
    if (f.websocket) return {verdict::refuse, close_reply(st)};
    return {verdict::refuse, std::move(r)};
}

// 503 "Auth service unreachable" with Retry-After (whole seconds, at least 1).
reply unavailable(asgi_state& st, long retry_after)
{
    std::string seconds = std::to_string(retry_after < 1 ? 1 : retry_after);
    ref header = ref::steal(Py_BuildValue("(yy)", "retry-after", seconds.c_str()));
    return json_reply(st, 503, st.unreachable, header.get());
}

// Whether a line about `cause` may be logged now (once a minute per cause);
// `more` is then the number of lines held back since the last one, or NULL
// when there were none.
bool may_say(middleware_data& self, const std::string& cause, ref& more)
{
    std::size_t held_back = 0;
    if (!self.status.failure_log.open(cause, steady_now(), held_back)) return false;
    if (held_back) more = ref::steal(PyLong_FromSize_t(held_back));
    return true;
}

// The login page with the requested URL (as the framework rebuilds it) as
// an encoded query value; the location is then quoted as the framework's
// redirect quotes it.
reply login_redirect(asgi_state& st, middleware_data& self, PyObject* scope)
{
    ref url = call_kw(st.url_class.get(), {}, st.kw_scope, {scope});
    ref location = login_location(st.guard, self.login_url.get(), url.get());
    ref quoted = call_kw(st.guard.quote.get(), {location.get()}, st.guard.kw_safe, {st.n.location_safe.get()});
    ref raw = ref::steal(PyUnicode_AsLatin1String(quoted.get()));
    ref location_header = ref::steal(Py_BuildValue("(yO)", "location", raw.get()));
    return http_reply(st, 307, {st.h_length_zero.get(), location_header.get()}, st.body_empty.get());
}

// Without a usable token: a browser goes to the login page (when one is
// configured), any other client gets 401 with a Bearer challenge.
decision refuse_without_identity(asgi_state& st, middleware_data& self, guard_call& f, bool token_was_inactive)
{
    if (f.websocket) return {verdict::refuse, close_reply(st)};
    if (f.wants_html && self.login_url.get() != Py_None)
        return {verdict::refuse, login_redirect(st, self, f.scope.get())};
    if (token_was_inactive) return {verdict::refuse, json_reply(st, 401, st.expired, st.h_www_invalid.get())};
    return {verdict::refuse, json_reply(st, 401, st.unauthorized, st.h_www_bearer.get())};
}

// Everything decided before the central service is asked: the token and
// where it came from, the cross-origin rules.
decision first_look(asgi_state& st, middleware_data& self, guard_call& f)
{
    PyObject* scope = f.scope.get();
    request_headers h = read_headers(st, scope);
    f.wants_html = guard::wants_html(value_of(h.accept));

    bool from_cookie = false;
    std::string_view token = guard::bearer_token(value_of(h.authorization));
    std::optional<std::string> cookie_token;
    if (token.empty() && h.cookie) {
        cookie_token = guard::parse_cookie(h.cookie.view, "access_token");
        if (cookie_token && guard::usable_token(*cookie_token)) {
            token = *cookie_token;
            from_cookie = true;
        }
    }
    if (token.empty()) {
        ++self.decisions.no_token;
        decision d = refuse_without_identity(st, self, f, false);
        report(st, st.n.debug.get(), {"refused", "no_token", f.path.get(), status_of(d.refusal)},
               "refused %r: no usable token", f.path.get());
        return d;
    }

    if (from_cookie) {
        bool refused;
        if (f.websocket) {
            refused = guard::cross_site_websocket(value_of(h.origin), value_of(h.host), self.config.trusted_origins);
        } else {
            scope_text method = scope_text_of(scope, st.n.method.get());
            refused = guard::cross_origin_cookie_write(method.view, value_of(h.sec_fetch_site), value_of(h.origin),
                                                       value_of(h.host), self.config.trusted_origins);
        }
        if (refused) {
            ++self.decisions.cross_origin;
            decision d = refuse(st, f, json_reply(st, 403, st.cross_origin));
            report(st, st.n.warning.get(), {"refused", "cross_origin", f.path.get(), status_of(d.refusal)},
                   "refused %r: cross-origin use of the session cookie", f.path.get());
            return d;
        }
    }
    f.token = ref::steal(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    return {verdict::introspect, {}};
}

// The central service's answer decides: only a JSON object whose "active"
// is exactly true admits. `exchange_ms` is how long the exchange took (below
// 0 for an answer of the cache).
decision judge(asgi_state& st, middleware_data& self, guard_call& f, double exchange_ms)
{
    PyObject* data = f.data.get();
    if (!PyDict_Check(data)) {
        ++self.decisions.unavailable;
        decision d = refuse(st, f, unavailable(st, 1));
        d.outcome = "unavailable";
        log_fields fields{"refused", "invalid_answer", f.path.get(), status_of(d.refusal), exchange_ms};
        ref more;
        if (!may_say(self, "not an object", more)) {
            report(st, st.n.debug.get(), fields, "refused %r: the introspection answer is not a JSON object",
                   f.path.get());
        } else if (more) {
            report(st, st.n.warning.get(), fields,
                   "refused %r: the introspection answer is not a JSON object (%s more since the last report)",
                   f.path.get(), more.get());
        } else {
            report(st, st.n.warning.get(), fields, "refused %r: the introspection answer is not a JSON object",
                   f.path.get());
        }
        return d;
    }
    ref active = mapping_get(data, st.n.active.get(), st.n.get.get());
    if (active.get() != Py_True) {
        ++self.decisions.inactive;
        decision d = refuse_without_identity(st, self, f, true);
        d.outcome = "inactive";
        report(st, st.n.info.get(), {"refused", "inactive", f.path.get(), status_of(d.refusal), exchange_ms},
               "refused %r: token not active", f.path.get());
        return d;
    }
    try {
        set_caller(st, self, f.scope.get(), data);
    } catch (const python_error&) {
        // An active answer the application could not be handed (nested
        // too deeply to copy): as unusable as one that is no JSON object.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        saved_error error;
        error.fetch();
        ++self.decisions.unavailable;
        decision d = refuse(st, f, unavailable(st, 1));
        d.outcome = "unavailable";
        error.restore();
        report_exception(st, st.n.warning.get(),
                         {"refused", "invalid_answer", f.path.get(), status_of(d.refusal), exchange_ms},
                         "refused %r: the introspection answer could not be read (%s: %s)", f.path.get());
        return d;
    }
    if (exchange_ms < 0.0) ++self.decisions.cached;
    else ++self.decisions.admitted;
    return {verdict::admit, {}, "admitted"};
}

// Everything that can be decided without waiting: the token, the
// cross-origin rules, and the answer of the cache when it has one.
decision decide_now(asgi_state& st, middleware_data& self, guard_call& f)
{
    decision d = first_look(st, self, f);
    if (d.next != verdict::introspect) return d;
    if (self.engine.get() == Py_None) {
        ++self.decisions.unavailable;
        d = refuse(st, f, json_reply(st, 503, st.unreachable, st.h_retry_unconfigured.get()));
        report(st, st.n.error.get(), {"refused", "not_configured", f.path.get(), status_of(d.refusal)},
               "refused %r: the introspection URL or client credentials are not set", f.path.get());
        return d;
    }
    f.data = call_method(self.engine.get(), st.n.cached.get(), f.token.get());
    if (f.data.get() == Py_None) return d;
    f.token.reset();
    d = judge(st, self, f, -1.0);
    f.data.reset();
    if (self.tracer) trace_cached(st, self, d.outcome);
    return d;
}

// An exchange failed (its error kept in f.failure): said once a minute per
// cause, at ERROR when the central service refuses this service's own
// credentials, and each refusal at DEBUG; nothing more while the breaker is
// open (the engine said so when it opened). The records carry the cause as
// their reason, the status answered and how long the exchange took. Returns
// the Retry-After the engine advises.
long exchange_failed(asgi_state& st, middleware_data& self, guard_call& f, long status, double exchange_ms)
{
    PyObject* error = f.failure.get();
    ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), st.n.dunder_name.get());
    ref message = ref::steal(PyObject_Str(error));
    long retry_after = 1;
    ref wait = getattr_or(error, st.n.retry_after.get(), ref());
    if (wait && PyLong_Check(wait.get())) {
        int overflow = 0;
        retry_after = PyLong_AsLongAndOverflow(wait.get(), &overflow);
        if (retry_after == -1 && PyErr_Occurred()) raise_current();
        if (overflow) retry_after = 1;
    }
    ref reason = getattr_or(error, st.n.reason.get(), ref());
    std::string cause = "introspection_failed";
    if (reason && PyUnicode_Check(reason.get())) {
        const char* utf8 = PyUnicode_AsUTF8(reason.get());
        if (!utf8) raise_current();
        cause = utf8;
    }
    log_fields fields{"refused", cause.c_str(), f.path.get(), status, exchange_ms};
    ref more;
    if (cause == "circuit_open" || !may_say(self, cause, more)) {
        report(st, st.n.debug.get(), fields, "refused %r: introspection failed (%s: %s)", f.path.get(), kind.get(),
               message.get());
    } else if (cause == "credentials_refused" && more) {
        report(st, st.n.error.get(), fields,
               "refused %r: the central service refuses this service's client credentials (client_id, "
               "client_secret): %s; every request with a token is answered 503 until they are fixed (%s more since "
               "the last report)",
               f.path.get(), message.get(), more.get());
    } else if (cause == "credentials_refused") {
        report(st, st.n.error.get(), fields,
               "refused %r: the central service refuses this service's client credentials (client_id, "
               "client_secret): %s; every request with a token is answered 503 until they are fixed",
               f.path.get(), message.get());
    } else if (more) {
        report(st, st.n.warning.get(), fields,
               "refused %r: introspection failed (%s: %s) (%s more since the last report)", f.path.get(), kind.get(),
               message.get(), more.get());
    } else {
        report(st, st.n.warning.get(), fields, "refused %r: introspection failed (%s: %s)", f.path.get(), kind.get(),
               message.get());
    }
    return retry_after;
}

// A span still open when the guard is left by a cancellation (or an exit)
// is ended on the way out; the error stays what it was.
void end_span_on_exit(asgi_state& st, guard_call& f)
{
    if (!f.span) return;
    saved_error error;
    error.fetch();
    try {
        trace_finish(st, live_middleware(f.self.get()).tracer.get(), f.span.get(), "cancelled", error.value());
    } catch (const python_error&) {
        PyErr_Clear();
    }
    f.span.reset();
    error.restore();
}

body guard(guard_call& f)
{
    asgi_state& st = state_of(f.self.get());
    bool failed = false;
    double started = now_ms();
    try {
        // A miss of the process cache: the shared cache asks Redis before
        // the central service, when there is one.
        middleware_data& self = live_middleware(f.self.get());
        PyObject* source = self.shared.get() != Py_None ? self.shared.get() : self.engine.get();
        ref asking;
        if (self.tracer) trace_exchange(st, self, f.span, f.trace_headers);
        if (f.trace_headers && f.trace_headers.get() != Py_None)
            asking = call_method(source, st.n.introspect.get(), f.token.get(), f.trace_headers.get());
        else
            asking = call_method(source, st.n.introspect.get(), f.token.get());
        f.data = co_await await_object(std::move(asking));
    } catch (const python_error&) {
        // Cancellation and the like leave the guard; any Exception means
        // the exchange failed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            end_span_on_exit(st, f);
            throw;
        }
        saved_error error;
        error.fetch();
        f.failure = ref::borrow(error.value());
        failed = true;
    }
    double exchange_ms = now_ms() - started;
    f.token.reset();
    f.trace_headers.reset();
    middleware_data& self = live_middleware(f.self.get());
    decision d;
    if (failed) {
        ++self.decisions.unavailable;
        long retry_after = exchange_failed(st, self, f, f.websocket ? 403 : 503, exchange_ms);
        d = refuse(st, f, unavailable(st, retry_after));
        d.outcome = "unavailable";
    } else {
        d = judge(st, self, f, exchange_ms);
    }
    f.data.reset();
    if (f.span) {
        ref span = std::move(f.span);
        trace_finish(st, self.tracer.get(), span.get(), d.outcome, f.failure.get());
    }
    f.failure.reset();
    if (d.next == verdict::admit)
        co_return co_await await_object(call(self.app.get(), f.scope.get(), f.receive.get(), f.send.get()));
    co_return co_await await_object(send_reply(st, f.send.get(), std::move(d.refusal)));
}

}  // namespace

ref start_guard(asgi_state& st, PyObject* middleware, PyObject* scope, PyObject* receive, PyObject* send,
                bool websocket)
{
    middleware_data& self = live_middleware(middleware);
    auto frame = std::make_unique<guard_call>();
    frame->self = ref::borrow(middleware);
    frame->scope = ref::borrow(scope);
    frame->receive = ref::borrow(receive);
    frame->send = ref::borrow(send);
    frame->websocket = websocket;
    frame->path = scope_item(scope, st.n.path.get());
    if (!frame->path) frame->path = none();
    decision d = decide_now(st, self, *frame);
    if (d.next == verdict::admit) return call(self.app.get(), scope, receive, send);
    if (d.next == verdict::refuse) return send_reply(st, send, std::move(d.refusal));
    return ref::steal(
        start_coroutine(st.rt, nullptr, st.n.call_name.get(), st.n.call_qualname.get(), guard, std::move(frame)));
}

}  // namespace halvo::asgi
