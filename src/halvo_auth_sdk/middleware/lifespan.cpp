// The start-up: `halvo_bootstrap` collects the application's routes, takes
// the routes marked Public and registers the service with the central
// service. It runs as the application's start-up handler, or, for an
// application whose own lifespan skips start-up handlers, from the wrapper
// of its lifespan context once that lifespan has started.
#include "middleware.hpp"

#include <memory>

namespace halvo::middleware {

namespace {

struct bootstrap_call : record<bootstrap_call> {
    middleware_state* st = nullptr;  // lives as long as the coroutine's type
    ref scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET;
    ref client_context, client_exit, client, resp;
    saved_error escaped;  // what left the client block, until __aexit__ has seen it
    auto fields()
    {
        return std::tie(scope, SERVICE_NAME, SERVICE_BASE_URL, AUTH_REGISTER_URL, HALVO_SECRET, client_context,
                        client_exit, client, resp, escaped);
    }
};

void collect_routes(middleware_state& st, PyObject* app)
{
    ref routes = getattr(app, st.n.routes.get());
    for_each_route_record(
        st.route, routes.get(), st.registration_prefixes.get(),
        [&](PyObject* entry) {
            ref registered = st.lookup(st.n.REGISTERED_ROUTES.get());
            call_method(registered.get(), st.n.append.get(), entry);
        },
        [&] {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
            saved_error e;
            e.fetch();
            st.say(st.n.error_collecting_route.get(), e.value());
        });
}

body bootstrap(bootstrap_call& f)
{
    middleware_state& st = *f.st;
    scope_data& scope = scope_of(f.scope.get());
    scope.bootstrap_runs++;

    st.say(st.n.bootstrap_started.get());
    call_method(st.lookup(st.n.REGISTERED_ROUTES.get()).get(), st.n.clear.get());
    st.say(st.n.collecting_routes.get());
    collect_routes(st, scope.app.get());
    st.say(st.n.collected.get(), st.lookup(st.n.REGISTERED_ROUTES.get()).get());
    // A Public route that would open more than its own path for GET and
    // HEAD stops the start-up here (ValueError naming it).
    {
        std::vector<std::string> public_paths =
            prepare_startup(st.identity, scope.app.get(), st.default_public_paths.get());
        scope_of(f.scope.get()).public_paths = std::move(public_paths);
    }

    // Tests of the service itself may run without registering.
    ref register_switch = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.HALVO_REGISTER.get());
    if (PyUnicode_Check(register_switch.get()) && equal(register_switch.get(), st.n.off.get())) {
        st.say(st.n.registration_skipped.get());
        co_return none();
    }

    f.SERVICE_NAME = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.SERVICE_NAME.get());
    f.SERVICE_BASE_URL = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.SERVICE_BASE_URL.get());
    f.AUTH_REGISTER_URL = call_method(st.lookup(st.n.os.get()).get(), st.n.getenv.get(), st.n.AUTH_REGISTER_URL.get());
    f.HALVO_SECRET = call(st.lookup(st.n.get_secret.get()).get(), st.n.HALVO_SERVICE_SECRET.get());

    st.say(st.n.registering.get());
    st.say(st.n.service_name_label.get(), f.SERVICE_NAME.get());
    st.say(st.n.service_base_url_label.get(), f.SERVICE_BASE_URL.get());
    st.say(st.n.auth_register_url_label.get(), f.AUTH_REGISTER_URL.get());

    // async with httpx.AsyncClient() as client:
    f.client_context = call(getattr(st.lookup(st.n.httpx.get()).get(), st.n.AsyncClient.get()).get());
    f.client = co_await await_object(enter_call(st, f.client_context.get(), f.client_exit));

    try {
        saved_error failed;
        try {
            ref sending;
            {
                ref params = dict({{st.n.name.get(), f.SERVICE_NAME.get()},
                                   {st.n.base_url.get(), f.SERVICE_BASE_URL.get()}});
                ref headers = dict({{st.n.secret_header.get(), f.HALVO_SECRET.get()}});
                sending = call_method_kw(f.client.get(), st.n.post.get(), {f.AUTH_REGISTER_URL.get()},
                                         st.kw_params_headers, {params.get(), headers.get()});
            }
            f.resp = co_await await_object(std::move(sending));
            ref status = getattr(f.resp.get(), st.n.status_code.get());
            ref body_text = getattr(f.resp.get(), st.n.text.get());
            st.say(st.n.registration_response.get(), status.get(), body_text.get());
        } catch (const python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            failed.fetch();
        }
        if (failed) st.say(st.n.registration_failed.get(), failed.value());
    } catch (const python_error&) {
        f.escaped.fetch();
    }
    ref suppressed = co_await await_object(exit_call(f.client_exit.get(), f.client_context.get(), f.escaped));
    raise_unless_suppressed(f.escaped, suppressed.get());
    f.escaped.reset();
    f.client.reset();
    f.resp.reset();
    co_return none();
}

PyObject* start_bootstrap(middleware_state& st, PyObject* function, PyObject* scope)
{
    auto frame = std::make_unique<bootstrap_call>();
    frame->st = &st;
    frame->scope = ref::borrow(scope);
    return start_coroutine(st.rt, function, st.n.bootstrap_name.get(), st.n.bootstrap_qualname.get(), bootstrap,
                           std::move(frame));
}

}  // namespace

PyObject* new_bootstrap_call(PyObject* function, PyObject* scope, PyObject* const*, std::size_t nargsf,
                             PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        parse_no_arguments("halvo_bootstrap", nargsf, kwnames);
        return start_bootstrap(state_of(function), function, scope);
    });
}

// ---------------------------------------------------------------------------
// Lifespan wrapper. A FastAPI application created with its own `lifespan`
// never runs start-up event handlers; the wrapper runs the start-up
// coroutine after the application's lifespan has started, when the handler
// did not run during that start.

namespace {

// The session `o`, which must not have been cleared by the collector.
session_data& live_session(PyObject* o)
{
    session_data& session = session_object::of(o);
    refuse_if_cleared(!session.scope || !session.context || !session.exit, "halvo_lifespan session");
    return session;
}

struct session_enter_call : record<session_enter_call> {
    middleware_state* st = nullptr;
    ref session, state;
    saved_error failed;  // a failed start-up, until the lifespan has seen it
    auto fields() { return std::tie(session, state, failed); }
};

struct session_exit_call : record<session_exit_call> {
    ref session, type, value, traceback;
    auto fields() { return std::tie(session, type, value, traceback); }
};

body session_enter(session_enter_call& f)
{
    middleware_state& st = *f.st;
    std::uint64_t runs_before;
    ref entering;
    {
        session_data& session = live_session(f.session.get());
        runs_before = scope_of(session.scope.get()).bootstrap_runs;
        ref enter = getattr(reinterpret_cast<PyObject*>(Py_TYPE(session.context.get())), st.n.aenter.get());
        entering = call(enter.get(), session.context.get());
    }
    f.state = co_await await_object(std::move(entering));
    if (scope_of(live_session(f.session.get()).scope.get()).bootstrap_runs != runs_before)
        co_return std::move(f.state);

    try {
        co_await await_object(ref::steal(start_bootstrap(st, nullptr, live_session(f.session.get()).scope.get())));
    } catch (const python_error&) {
        f.failed.fetch();
    }
    if (f.failed) {
        // The start-up failed after the application's lifespan began: end
        // that lifespan with the failure, then report it.
        session_data& session = live_session(f.session.get());
        co_await await_object(exit_call(session.exit.get(), session.context.get(), f.failed));
        f.failed.restore();
        raise_current();
    }
    co_return std::move(f.state);
}

body session_exit(session_exit_call& f)
{
    session_data& session = live_session(f.session.get());
    co_return co_await await_object(
        call(session.exit.get(), session.context.get(), f.type.get(), f.value.get(), f.traceback.get()));
}

}  // namespace

PyObject* session_aenter(PyObject* self, PyObject*)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(self);
        live_session(self);
        auto frame = std::make_unique<session_enter_call>();
        frame->st = &st;
        frame->session = ref::borrow(self);
        return start_coroutine(st.rt, nullptr, st.n.aenter.get(), st.n.aenter_qualname.get(), session_enter,
                               std::move(frame));
    });
}

PyObject* session_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(self);
        if (nargs != 3) raise_argument_count("__aexit__", 3, nargs);
        live_session(self);
        auto frame = std::make_unique<session_exit_call>();
        frame->session = ref::borrow(self);
        frame->type = ref::borrow(args[0]);
        frame->value = ref::borrow(args[1]);
        frame->traceback = ref::borrow(args[2]);
        return start_coroutine(st.rt, nullptr, st.n.aexit.get(), st.n.aexit_qualname.get(), session_exit,
                               std::move(frame));
    });
}

namespace {

PyObject* lifespan_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    return entry<PyObject*>(nullptr, [&] {
        middleware_state& st = state_of(o);
        lifespan_data& self = lifespan_object::of(o);
        PyObject* values[1];
        parse_arguments("halvo_lifespan", args, nargsf, kwnames, st.kw_app, values);
        refuse_if_cleared(!self.original || !self.scope, "halvo_lifespan");
        ref context = call(self.original.get(), values[0]);
        ref exit = getattr(reinterpret_cast<PyObject*>(Py_TYPE(context.get())), st.n.aexit.get());
        return session_object::create(reinterpret_cast<PyTypeObject*>(st.session_type.get()),
                                      [&](session_data& session) {
                                          session.scope = ref::borrow(self.scope.get());
                                          session.context = std::move(context);
                                          session.exit = std::move(exit);
                                      })
            .release();
    });
}

}  // namespace

// Wraps the application's lifespan context so the start-up coroutine runs
// for applications whose lifespan skips start-up handlers. Objects without
// a router lifespan are left as they are.
void wrap_lifespan(middleware_state& st, PyObject* app, PyObject* scope)
{
    ref router = getattr_or(app, st.n.router.get(), ref());
    if (!router) return;
    ref original = getattr_or(router.get(), st.n.lifespan_context.get(), ref());
    if (!original) return;
    ref wrapper = lifespan_object::create(reinterpret_cast<PyTypeObject*>(st.lifespan_type.get()),
                                          [&](lifespan_data& w) {
                                              w.vectorcall = lifespan_vectorcall;
                                              w.scope = ref::borrow(scope);
                                              w.original = std::move(original);
                                          });
    setattr(router.get(), st.n.lifespan_context.get(), wrapper.get());
}

}  // namespace halvo::middleware
