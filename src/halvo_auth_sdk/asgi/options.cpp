// Construction: CentralAuthMiddleware(app, *, ...). Each text option left at
// None is the environment variable add_central_auth reads for it. Every
// option is checked here, so a bad one fails when the middleware is built
// (with a TypeError or ValueError naming it), never at a request.
#include "asgi.hpp"

#include <cmath>
#include <climits>

namespace halvo::asgi {

namespace {

// The %R placeholder shows the repr of the rejected value, so the message names both the option
// and what was given. The function never returns, which lets callers use it as the last statement
// of a branch.
[[noreturn]] void option_error(PyObject* kind, const char* option, const char* expectation, PyObject* value)
{
    PyErr_Format(kind, "CentralAuthMiddleware: %s must be %s, got %R", option, expectation, value);
    raise_current();
}

// Text of a str as UTF-8 (empty when it has none).
std::string_view utf8_of(PyObject* text)
{
    // The view points into the str's own UTF-8 buffer and lives as long as that str. A str that
    // cannot be encoded, such as one with lone surrogates, gives an empty view, which every check
    // below then rejects.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

// A text setting: the option when given, else its environment variable; an
// empty value counts as unset (None).
ref text_setting(asgi_state& st, PyObject* value, const char* option, const char* variable)
{
    // For example, introspect_url=None with AUTH_INTROSPECT_URL set to "" leads getenv to return
    // "", and the length check turns that into None. An unset variable already gives None.
    ref chosen;
    if (value == Py_None) {
        ref name = text(variable);
        chosen = call(st.getenv.get(), name.get());
    } else if (!PyUnicode_Check(value)) {
        option_error(PyExc_TypeError, option, "a str or None", value);
    } else {
        chosen = ref::borrow(value);
    }
    // The length check runs on the option too, so an explicit "" is treated like an absent value,
    // not refused.
    if (chosen.get() != Py_None && PyUnicode_GetLength(chosen.get()) == 0) return none();
    return chosen;
}

bool is_http_url(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() > scheme.size() && guard::equal_ignoring_ascii_case(url.substr(0, scheme.size()), scheme)) {
            std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
        }
    }
    return false;
}

// "scheme://host[:port]" with an http(s) scheme, nothing after the port but
// an optional "/".
bool is_origin(std::string_view origin)
{
    if (!is_http_url(origin)) return false;
    std::string_view authority = origin.substr(origin.find("://") + 3);
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    return !authority.empty() && authority.find_first_of("/?#@") == std::string_view::npos;
}

void require_url(PyObject* value, const char* option, bool relative_allowed)
{
    // None means unset and is always accepted; whether a missing setting is a problem is decided
    // later, by make_engine and by the warning at construction.
    if (value == Py_None) return;
    std::string_view url = utf8_of(value);
    if (is_http_url(url)) return;
    // Only login_url allows a path such as "/login", which is taken within the same site; it must
    // still carry no whitespace.
    if (relative_allowed && !url.empty() && url.front() == '/' && url.find_first_of(" \t\r\n") == std::string_view::npos)
        return;
    option_error(PyExc_ValueError, option,
                 relative_allowed ? "an http:// or https:// URL or a path" : "an http:// or https:// URL", value);
}

double number_option(PyObject* value, const char* option, double minimum, bool minimum_allowed)
{
    // A bool is an int subclass in Python, so it is excluded explicitly: timeout=True would
    // otherwise count as 1.
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
        option_error(PyExc_TypeError, option, "a number", value);
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    // The messages assume a minimum of 0, which is what every caller passes. For example,
    // timeout=0 with minimum_allowed false is refused, and so are NaN and infinity.
    if (!std::isfinite(v) || v < minimum || (!minimum_allowed && v == minimum))
        option_error(PyExc_ValueError, option, minimum_allowed ? "a finite number >= 0" : "a finite number > 0", value);
    return v;
}

long integer_option(PyObject* value, const char* option, long minimum)
{
    if (PyBool_Check(value) || !PyLong_Check(value)) option_error(PyExc_TypeError, option, "an int", value);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) raise_current();
    // A value too large for a long is clamped to LONG_MAX instead of refused, so a huge cache_size
    // still means "no practical bound". Negative overflow falls through to the error below.
    if (overflow > 0) return LONG_MAX;
    // The message text only covers minimums of 0 and 1, the two values the callers pass.
    if (overflow < 0 || v < minimum)
        option_error(PyExc_ValueError, option, minimum == 0 ? "an int >= 0" : "an int >= 1", value);
    return v;
}

// A collection of str (a lone str is refused: it is a common slip for a
// one-element tuple), checked one by one; returned as a tuple.
template <class Check>
ref text_collection(PyObject* value, const char* option, Check&& check)
{
    // Bytes are refused for the same reason as str: iterating over them would yield ints or single
    // characters, not whole entries.
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        option_error(PyExc_TypeError, option, "a collection of str (not a single str)", value);
    ref iterator = ref::steal_or_null(PyObject_GetIter(value));
    if (!iterator) {
        PyErr_Clear();
        option_error(PyExc_TypeError, option, "a collection of str", value);
    }
    // The iterable is read exactly once into a list, so a generator is accepted, and the checks
    // and the returned tuple see the same items.
    ref items = ref::steal(PySequence_List(iterator.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        ref item = ref::borrow(PyList_GET_ITEM(items.get(), i));
        // Each error reports the whole value given, not just the item that failed.
        if (!PyUnicode_Check(item.get())) option_error(PyExc_TypeError, option, "a collection of str", value);
        check(item.get());
    }
    return ref::steal(PyList_AsTuple(items.get()));
}

// These strings are copies, so the C++ settings do not depend on the Python tuples staying alive.
std::vector<std::string> texts_of(PyObject* tuple)
{
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) out.emplace_back(utf8_of(PyTuple_GET_ITEM(tuple, i)));
    return out;
}

// The options' C++ form, which the guard reads on every request.
void fill_settings(asgi_state& st, middleware_data& self, bool register_at_startup)
{
    // The internal router's endpoints, answered here for the methods the
    // routes endpoint answers.
    self.config.internal_routes = internal_routes(st.guard, st.internal_router.get());
    // Every endpoint of the internal router answers only GET and HEAD. The revocation path is then
    // added as the one POST route.
    for (guard::internal_route& endpoint : self.config.internal_routes) endpoint.methods = {"GET", "HEAD"};
    self.config.internal_routes.push_back({std::string(revoke_path), {"POST"}});
    self.config.public_paths = texts_of(self.public_paths.get());
    for (const std::string& origin : texts_of(self.trusted_origins.get()))
        self.config.trusted_origins.push_back(origin.substr(0, origin.find_last_not_of('/') + 1));
    self.config.register_at_startup = register_at_startup;
}

// What the engine is built with besides its URL and credentials.
struct engine_options {
    // These defaults match the ones in the constructor's documented signature and apply when an
    // option is not passed.
    double cache_ttl = 0.0;
    long cache_size = 10000;
    long max_introspections = 100;
    long breaker_threshold = 5;
    double breaker_cooldown = 5.0;
    double stale_if_error = 0.0;
    double negative_ttl = 0.0;
};

// The shared cache's URL: a redis:// or rediss:// URL (its remaining checks
// are the Redis client's), and only with a process cache to share.
void check_shared_cache(PyObject* url, double cache_ttl)
{
    if (url == Py_None) return;
    if (!PyUnicode_Check(url)) option_error(PyExc_TypeError, "shared_cache", "a str or None", url);
    std::string_view text = utf8_of(url);
    bool redis = false;
    for (std::string_view scheme : {"redis://", "rediss://"})
        redis = redis || (text.size() > scheme.size() &&
                          guard::equal_ignoring_ascii_case(text.substr(0, scheme.size()), scheme));
    if (!redis) option_error(PyExc_ValueError, "shared_cache", "a redis:// or rediss:// URL", url);
    // A shared cache without a local cache has nothing to share. The negated test also refuses
    // NaN, although number_option has already rejected it.
    if (!(cache_ttl > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "CentralAuthMiddleware: shared_cache needs cache_ttl > 0");
        raise_current();
    }
}

// The introspection engine, when the settings it needs are all there; with a
// shared cache, the engine keys its cache by the digests the fleet shares and
// the shared cache sits in front of it (imported only then: it needs redis).
void make_engine(asgi_state& st, PyObject* module, middleware_data& self, const engine_options& o,
                 PyObject* shared_cache)
{
    // Both are reset first, so an incomplete configuration leaves engine and shared as None, not
    // unset.
    self.engine = none();
    self.shared = none();
    // All three of the URL and the two credentials are needed; if any is missing, no engine is
    // built, and requests needing introspection are refused, as the warning at construction says.
    if (self.introspect_url.get() == Py_None || self.client_id.get() == Py_None || self.client_secret.get() == Py_None)
        return;
    ref ttl = ref::steal(PyFloat_FromDouble(o.cache_ttl));
    ref entries = ref::steal(PyLong_FromLong(o.cache_size));
    ref bound = ref::steal(PyLong_FromLong(o.max_introspections));
    ref threshold = ref::steal(PyLong_FromLong(o.breaker_threshold));
    ref cooldown = ref::steal(PyFloat_FromDouble(o.breaker_cooldown));
    ref stale = ref::steal(PyFloat_FromDouble(o.stale_if_error));
    ref negative = ref::steal(PyFloat_FromDouble(o.negative_ttl));
    PyObject* credentials[] = {self.introspect_url.get(), self.client_id.get(), self.client_secret.get()};
    ref key = none();
    // With a shared cache, its cache_key is given to the engine, so every process keys entries the
    // same way. Without one, the engine receives None.
    if (shared_cache != Py_None) {
        ref shared_class = import_from(PyModule_GetDict(module), "_shared_cache", "SharedCache", 1);
        self.shared = call_kw(shared_class.get(), {shared_cache}, st.kw_shared_cache,
                              {credentials[0], credentials[1], credentials[2], ttl.get(), self.timeout.get()});
        key = getattr(self.shared.get(), st.n.cache_key.get());
    }
    self.engine = call_kw(st.engine_class.get(), {credentials[0], credentials[1], credentials[2]}, st.kw_engine,
                          {self.timeout.get(), ttl.get(), entries.get(), bound.get(), key.get(), threshold.get(),
                           cooldown.get(), stale.get(), negative.get()});
    // The engine is attached after it exists, which completes the link the shared cache needs to
    // sit in front of it.
    if (self.shared.get() != Py_None) call_method(self.shared.get(), st.n.attach.get(), self.engine.get());
}

// register_interval: None (off) or at least a second, so that a slip cannot
// make the service flood the central service with registrations.
double interval_option(PyObject* value)
{
    // 0.0 stands for "off", since a valid interval is never below 1. For example, 0.5 raises
    // ValueError and True raises TypeError.
    if (value == Py_None) return 0.0;
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
        option_error(PyExc_TypeError, "register_interval", "a number or None", value);
    double every = PyFloat_AsDouble(value);
    if (every == -1.0 && PyErr_Occurred()) raise_current();
    if (!std::isfinite(every) || every < 1.0)
        option_error(PyExc_ValueError, "register_interval", "None or a finite number >= 1", value);
    return every;
}

}  // namespace

PyObject* middleware_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        // The names must stay in the order of the format string and the pointers below. Everything
        // after "$" is keyword-only, so only app can be passed by position.
        static const char* keywords[] = {"app", "introspect_url", "login_url", "client_id", "client_secret",
                                         "register_url", "service_name", "service_base_url", "service_secret",
                                         "public_paths", "timeout", "cache_ttl", "cache_size", "max_introspections",
                                         "trusted_origins", "register", "shared_cache", "register_interval",
                                         "breaker_threshold", "breaker_cooldown", "stale_if_error", "negative_ttl",
                                         "registry", "tracing",
                                         nullptr};
        // nullptr marks "not given" where the default is built or checked later. For registry this
        // matters: nullptr makes attach_observers use the global registry, while an explicit None
        // turns metrics off.
        PyObject* app = nullptr;
        PyObject *introspect_url = Py_None, *login_url = Py_None, *client_id = Py_None, *client_secret = Py_None,
                 *register_url = Py_None, *service_name = Py_None, *service_base_url = Py_None,
                 *service_secret = Py_None, *public_paths = nullptr, *timeout = nullptr, *cache_ttl = nullptr,
                 *cache_size = nullptr, *max_introspections = nullptr, *trusted_origins = nullptr,
                 *register_ = Py_True, *shared_cache = Py_None, *register_interval = Py_None,
                 *breaker_threshold = nullptr, *breaker_cooldown = nullptr, *stale_if_error = nullptr,
                 *negative_ttl = nullptr, *registry = nullptr, *tracing = Py_False;
        // The parsed objects are borrowed from args and kwargs; anything kept beyond this call is
        // taken with ref::borrow.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOOOOOOOOOOOOOOOO:CentralAuthMiddleware",
                                         const_cast<char**>(keywords), &app, &introspect_url, &login_url, &client_id,
                                         &client_secret, &register_url, &service_name, &service_base_url,
                                         &service_secret, &public_paths, &timeout, &cache_ttl, &cache_size,
                                         &max_introspections, &trusted_origins, &register_, &shared_cache,
                                         &register_interval, &breaker_threshold, &breaker_cooldown, &stale_if_error,
                                         &negative_ttl, &registry, &tracing))
            raise_current();

        PyObject* module = PyType_GetModule(type);
        if (!module) raise_current();
        asgi_state& st = *module_state_slots<asgi_state>::of(module);

        // These checks run before the object is created, so a wrong type for app, service_secret,
        // register or tracing allocates nothing.
        if (!PyCallable_Check(app)) option_error(PyExc_TypeError, "app", "an ASGI application (a callable)", app);
        if (service_secret != Py_None && !PyUnicode_Check(service_secret))
            option_error(PyExc_TypeError, "service_secret", "a str or None", service_secret);
        if (!PyBool_Check(register_)) option_error(PyExc_TypeError, "register", "a bool", register_);
        if (!PyBool_Check(tracing)) option_error(PyExc_TypeError, "tracing", "a bool", tracing);

        // The initializer sets the vectorcall pointer, which makes calls on the instance go to
        // middleware_vectorcall.
        ref owned = middleware_object::create(type, [&](middleware_data& self) {
            self.vectorcall = middleware_vectorcall;
            self.app = ref::borrow(app);
            self.service_secret = ref::borrow(service_secret);
        });
        middleware_data& self = middleware_object::of(owned.get());
        // Each name here is the environment variable read when the option is left at None or given
        // as "".
        self.introspect_url = text_setting(st, introspect_url, "introspect_url", "AUTH_INTROSPECT_URL");
        self.login_url = text_setting(st, login_url, "login_url", "AUTH_LOGIN_URL");
        self.client_id = text_setting(st, client_id, "client_id", "HALVO_CLIENT_ID");
        self.client_secret = text_setting(st, client_secret, "client_secret", "HALVO_CLIENT_SECRET");
        self.register_url = text_setting(st, register_url, "register_url", "AUTH_REGISTER_URL");
        self.service_name = text_setting(st, service_name, "service_name", "SERVICE_NAME");
        self.service_base_url = text_setting(st, service_base_url, "service_base_url", "SERVICE_BASE_URL");
        // The URL checks run after the environment has been read, so a malformed environment value
        // fails at construction just as an argument would.
        require_url(self.introspect_url.get(), "introspect_url", false);
        require_url(self.login_url.get(), "login_url", true);
        require_url(self.register_url.get(), "register_url", false);

        if (public_paths) {
            self.public_paths = text_collection(public_paths, "public_paths", [&](PyObject* item) {
                std::string_view p = utf8_of(item);
                if (p.empty() || p.front() != '/')
                    option_error(PyExc_ValueError, "public_paths", "a collection of paths beginning with \"/\"",
                                 public_paths);
            });
        } else {
            // This default matches the documented public_paths default.
            self.public_paths = ref::steal(Py_BuildValue("(sss)", "/health", "/docs", "/openapi.json"));
        }
        // With no trusted_origins given, an empty tuple goes through the same checks and produces
        // an empty tuple.
        ref no_origins = ref::steal(PyTuple_New(0));
        PyObject* origins = trusted_origins ? trusted_origins : no_origins.get();
        self.trusted_origins = text_collection(origins, "trusted_origins", [&](PyObject* item) {
            if (!is_origin(utf8_of(item)))
                option_error(PyExc_ValueError, "trusted_origins",
                             "a collection of origins such as \"https://app.example.com\"", origins);
        });

        // The default timeout goes through number_option like a given one, so self.timeout always
        // holds a positive finite float.
        ref default_timeout = ref::steal(PyFloat_FromDouble(3.0));
        double timeout_s = number_option(timeout ? timeout : default_timeout.get(), "timeout", 0.0, false);
        engine_options o;
        if (cache_ttl) o.cache_ttl = number_option(cache_ttl, "cache_ttl", 0.0, true);
        if (cache_size) o.cache_size = integer_option(cache_size, "cache_size", 0);
        if (max_introspections) o.max_introspections = integer_option(max_introspections, "max_introspections", 1);
        if (breaker_threshold) o.breaker_threshold = integer_option(breaker_threshold, "breaker_threshold", 0);
        if (breaker_cooldown) o.breaker_cooldown = number_option(breaker_cooldown, "breaker_cooldown", 0.0, false);
        if (stale_if_error) o.stale_if_error = number_option(stale_if_error, "stale_if_error", 0.0, true);
        if (negative_ttl) o.negative_ttl = number_option(negative_ttl, "negative_ttl", 0.0, true);
        // For example, stale_if_error=30 without cache_ttl is refused here, because there would be
        // no cached answer to serve while the service fails.
        if (o.stale_if_error > 0.0 && o.cache_ttl <= 0.0) {
            PyErr_Format(PyExc_ValueError,
                         "CentralAuthMiddleware: stale_if_error needs the cache (cache_ttl > 0), got "
                         "stale_if_error=%R without cache_ttl",
                         stale_if_error);
            raise_current();
        }
        self.timeout = ref::steal(PyFloat_FromDouble(timeout_s));
        check_shared_cache(shared_cache, o.cache_ttl);

        // Comparing with Py_True by identity is enough, because register was checked to be a bool
        // above.
        fill_settings(st, self, register_ == Py_True);
        self.config.register_interval = interval_option(register_interval);
        // When start-up registration is off, the status shows that at once instead of waiting for
        // a registration attempt.
        if (!self.config.register_at_startup)
            self.status.registration.state = registration_status::phase::disabled;
        // This must come after self.timeout is set and after the shared cache has been checked,
        // since make_engine reads the timeout and trusts the URL.
        make_engine(st, module, self, o, shared_cache);
        guard_settings given{self.introspect_url.get(), self.login_url.get(), self.client_id.get(),
                             self.client_secret.get()};
        // This needs the finished object: the metrics attach to the middleware, and a tracer is
        // made only when introspect_url is set.
        attach_observers(st, module, owned.get(), registry, tracing == Py_True);
        warn_unset_settings(given, "CentralAuthMiddleware: not set: ", true,
                            "requests that need them are refused (503 for tokens, 401 instead of the login redirect)");
        // The reference owned by owned is handed to the caller as the new instance.
        return owned.release();
    });
}

}  // namespace halvo::asgi
