// What both installs of the guard (add_central_auth and CentralAuthMiddleware)
// do alike with Python objects: the login location a browser is sent to, the
// routes endpoint's secret check, and the endpoints of the internal router
// that pass the guard. The decisions themselves are pure and live in
// guard_rules.hpp; this file only reads and builds the objects they need.
#pragma once

#include "guard_rules.hpp"
#include "module.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace halvo {

#define HALVO_GUARD_NAMES(X)                  \
    X(redirect_query, "?redirect_url=")       \
    X(empty, "")                              \
    X(routes, "routes")                       \
    X(path, "path")                           \
    X(methods, "methods")
HALVO_NAMES(guard_names, HALVO_GUARD_NAMES);

// Part of the state of each module that guards requests.
struct guard_support {
    guard_names names;
    ref quote;           // urllib.parse.quote
    ref compare_digest;  // hmac.compare_digest
    keywords<1> kw_safe;
    auto fields() { return std::tie(quote, compare_digest, kw_safe); }

    // Exec step.
    void build();
};

// Where a browser without a usable token goes: the text form of
// `login_url`, "?redirect_url=", then the requested URL (its text form)
// percent-encoded as one query value, so the request's own query string
// cannot add parameters to the login page's.
ref login_location(const guard_support& g, PyObject* login_url, PyObject* requested_url);

// Whether the secret a caller presented (None when absent) is the expected
// one: str values compare in constant time over their UTF-8 bytes, anything
// else with ordinary equality.
bool secret_matches(const guard_support& g, PyObject* expected, PyObject* presented);

// The four settings every guard needs, as an install read them (None when
// unset).
struct guard_settings {
    PyObject *introspect_url, *login_url, *client_id, *client_secret;
};

// One RuntimeWarning, pointing at the caller's line, naming every one of
// them that is unset: `lead`, the names (each environment variable, after
// its option's name when `as_options`), "; " and `consequence`. Without them
// requests that need them are refused, which is hard to trace back from a
// running service.
void warn_unset_settings(const guard_settings& settings, const char* lead, bool as_options, const char* consequence);

// The endpoints the internal router `router` serves: each route's path and
// the methods it answers (a route without methods, such as a websocket
// route, answers none). A path the guard rules could not read is refused
// here, at install, rather than at a request.
std::vector<guard::internal_route> internal_routes(const guard_support& g, PyObject* router);

}  // namespace halvo
