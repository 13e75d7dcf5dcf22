// The Python side of what both guards share (see guard_support.hpp).
#include "guard_support.hpp"

namespace halvo {

void guard_support::build()
{
    names.build();
    ref parse = import_module("urllib.parse");
    ref quote_name = intern("quote");
    quote = getattr(parse.get(), quote_name.get());
    ref hmac = import_module("hmac");
    ref compare_name = intern("compare_digest");
    compare_digest = getattr(hmac.get(), compare_name.get());
    // The single keyword name passed to quote in login_location; kw_safe must be built here, at
    // exec, because login_location pairs it positionally with names.empty on every call.
    kw_safe = keywords<1>::make({"safe"});
}

ref login_location(const guard_support& g, PyObject* login_url, PyObject* requested_url)
{
    ref url_text = ref::steal(PyObject_Str(requested_url));
    // Passing names.empty as quote's safe argument leaves the whole requested URL, including any
    // "/", "?" or "&", to be percent-encoded, so it arrives as one query value.
    ref encoded = call_kw(g.quote.get(), {url_text.get()}, g.kw_safe, {g.names.empty.get()});
    ref login_text = ref::steal(PyObject_Str(login_url));
    // The order is login text, then the query prefix, then the encoded URL: a login URL "/login"
    // and an encoded value "X" give "/login?redirect_url=X".
    ref prefix = ref::steal(PyUnicode_Concat(login_text.get(), g.names.redirect_query.get()));
    return ref::steal(PyUnicode_Concat(prefix.get(), encoded.get()));
}

bool secret_matches(const guard_support& g, PyObject* expected, PyObject* presented)
{
    // An absent secret never matches, even when the expected value is None as well.
    if (presented == Py_None) return false;
    // Only exact str on both sides takes the constant-time path; bytes, str subclasses and
    // anything else fall back to ordinary equality.
    if (!PyUnicode_CheckExact(expected) || !PyUnicode_CheckExact(presented)) return equal(expected, presented);
    // surrogatepass lets text holding lone surrogates be encoded rather than raising, so every
    // exact str can reach compare_digest.
    ref a = ref::steal(PyUnicode_AsEncodedString(expected, "utf-8", "surrogatepass"));
    ref b = ref::steal(PyUnicode_AsEncodedString(presented, "utf-8", "surrogatepass"));
    return truthy(call(g.compare_digest.get(), a.get(), b.get()).get());
}

void warn_unset_settings(const guard_settings& settings, const char* lead, bool as_options, const char* consequence)
{
    struct named {
        PyObject* value;
        const char *option, *variable;
    } const each[] = {{settings.introspect_url, "introspect_url", "AUTH_INTROSPECT_URL"},
                      {settings.login_url, "login_url", "AUTH_LOGIN_URL"},
                      {settings.client_id, "client_id", "HALVO_CLIENT_ID"},
                      {settings.client_secret, "client_secret", "HALVO_CLIENT_SECRET"}};
    std::string missing;
    for (const named& s : each) {
        // Only None counts as unset; any other value, falsy or not, counts as set.
        if (s.value != Py_None) continue;
        if (!missing.empty()) missing += ", ";
        // With only login_url and client_secret unset, as_options gives "login_url
        // (AUTH_LOGIN_URL), client_secret (HALVO_CLIENT_SECRET)", otherwise "AUTH_LOGIN_URL,
        // HALVO_CLIENT_SECRET".
        missing += as_options ? std::string(s.option) + " (" + s.variable + ")" : std::string(s.variable);
    }
    if (missing.empty()) return;
    std::string message = std::string(lead) + missing + "; " + consequence;
    // PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an
    // error; that exception then propagates as a C++ error.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) raise_current();
}

namespace {

// The UTF-8 text of a str the rules compare with (raises for text without
// one, such as lone surrogates).
std::string utf8_text(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) raise_current();
    // The size is passed explicitly, so text with embedded NUL characters keeps its full length.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<guard::internal_route> internal_routes(const guard_support& g, PyObject* router)
{
    std::vector<guard::internal_route> found;
    // A router without a routes attribute gives an empty ref here instead of raising, and so an
    // empty list.
    ref routes = getattr_or(router, g.names.routes.get(), ref());
    if (!routes) return found;  // a router without routes serves nothing
    ref iterator = ref::steal(PyObject_GetIter(routes.get()));
    // steal_or_null ends the loop on NULL whether the iterator was exhausted or raised; the check
    // after the loop tells the two apart.
    while (ref route = ref::steal_or_null(PyIter_Next(iterator.get()))) {
        ref path = getattr_or(route.get(), g.names.path.get(), ref());
        // Routes with no path attribute, or with a path that is not a str, are skipped without an
        // error.
        if (!path || !PyUnicode_Check(path.get())) continue;
        guard::internal_route endpoint{utf8_text(path.get()), {}};
        // The default of None makes a route without a methods attribute answer no methods, the
        // same as an explicit None.
        ref methods = getattr_or(route.get(), g.names.methods.get(), none());
        if (methods.get() != Py_None) {
            ref each = ref::steal(PyObject_GetIter(methods.get()));
            while (ref method = ref::steal_or_null(PyIter_Next(each.get())))
                if (PyUnicode_Check(method.get())) endpoint.methods.push_back(utf8_text(method.get()));
            // Separates a failing methods iterator from an exhausted one, as the outer check does
            // for routes.
            if (PyErr_Occurred()) raise_current();
        }
        found.push_back(std::move(endpoint));
    }
    if (PyErr_Occurred()) raise_current();
    return found;
}

}  // namespace halvo
